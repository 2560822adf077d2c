// Helpers that material-graph functions call; included before the graph's own function text.

float GraphSaturate(float x) { return clamp(x, 0.0, 1.0); }
