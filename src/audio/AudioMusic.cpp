// Music: one streamed track on the music bus at a time, crossfaded into the next, with an
// optional playlist that advances by itself a fade's length before each track's end.
#include <algorithm>

#include "audio/AudioEngineBlock.h"

namespace qs {

namespace {

// Moves each sound through two places: e.music holds the current one, and a replaced or stopped
// one goes to musicFading, where PruneFadedMusic destroys it once it no longer plays. PlayTrack
// does the swap for every call that starts a track; PlayMusic, PlayPlaylist, QueueTrack and
// NextTrack settle the playlist, index and settings before they call it. AdvanceMusic polls the
// position, so it has to be called regularly for a playlist to move on.
constexpr uint32_t kShuffleMultiplier = 2654435761u;

// Negative times count as 0, and the added 0.5 rounds to the nearest frame: 0.5 s at a node rate
// of 48000 gives 24000.
uint64_t FadeFrames(const AudioSystem::Engine& e, float seconds) {
  return uint64_t(double(std::max(0.0f, seconds)) * e.NodeRate() + 0.5);
}

// The current track fades out in the fading list; the path is forgotten.
void FadeOutCurrent(AudioSystem::Engine& e, float fade) {
  if (e.music) {
    e.music->StopWithFade(FadeFrames(e, fade));
    // The list takes over the sound before the pointer is cleared; without this entry nothing
    // could destroy it after its fade.
    e.musicFading.push_back(e.music);
    e.music = nullptr;
  }
  e.musicPath.clear();
}

}  // namespace

void AudioSystem::PlayTrack(const std::string& path, const MusicSettings& settings) {
  Engine& e = *m_engine;
  if (!e.Running()) return;
  const uint64_t fade = FadeFrames(e, settings.fade);
  // The track already playing is not restarted: it fades to the new volume from where it is, and
  // only that volume is stored, so the loop, start and fade settings stay as they were.
  if (e.music && e.musicPath == path && e.music->IsPlaying()) {
    e.music->SetFade(-1.0f, settings.volume, fade);
    e.musicSettings.volume = settings.volume;
    return;
  }
  if (e.music) {
    // It keeps playing until its fade ends, under the new track fading in.
    e.music->StopWithFade(fade);
    e.musicFading.push_back(e.music);
    e.music = nullptr;
  }
  Sound* sound = LoadSound(*e.engine, path, true);
  if (!sound) return;
  sound->AttachTo(e.buses[static_cast<int>(Bus::Music)]);
  // This reads the playlist's size, so callers must update the list before they call PlayTrack.
  if (settings.loop && e.playlist.size() < 2) sound->SetLooping(true);
  sound->SetSpatialization(false);
  // The seek counts in the file's own rate, not the node rate: 2.5 s into a 44100 Hz file is frame
  // 110250.
  if (settings.start > 0.0f) sound->SeekToFrame(uint64_t(double(settings.start) * sound->FileSampleRate()));
  // The sound's own volume stays 1: the fade level carries the music volume.
  sound->SetFade(0.0f, settings.volume, fade);
  sound->Start();
  e.music = sound;
  e.musicPath = path;
  e.musicSettings = settings;
}

void AudioSystem::PlayMusic(const std::string& path, float volume, float fade) {
  Engine& e = *m_engine;
  e.playlist.clear();
  e.musicIndex = -1;
  MusicSettings settings;
  settings.volume = volume;
  settings.fade = fade;
  settings.loop = true;
  settings.start = 0.0f;
  PlayTrack(path, settings);
}

void AudioSystem::PlayPlaylist(const std::vector<std::string>& paths, const MusicSettings& settings, bool shuffle) {
  Engine& e = *m_engine;
  if (paths.empty()) {
    e.playlist.clear();
    e.musicIndex = -1;
    FadeOutCurrent(e, settings.fade);
    return;
  }
  e.playlist = paths;
  e.shuffle = shuffle;
  const uint32_t count = uint32_t(paths.size());
  uint32_t first = 0;
  if (shuffle) {
    // The pick depends only on the counter and the list's length: with five paths, counter 0 gives
    // entry 0 and counter 1 gives entry 1. Raising the counter afterwards moves the next pick on.
    first = (e.shuffleCounter * kShuffleMultiplier) % count;
    ++e.shuffleCounter;
  }
  MusicSettings played = settings;
  if (count != 1) played.loop = false;
  e.musicIndex = int32_t(first);
  PlayTrack(paths[first], played);
}

void AudioSystem::QueueTrack(const std::string& path) {
  Engine& e = *m_engine;
  // With A playing alone, queueing B makes the list A, B with index 0 and takes the loop off A, so
  // that AdvanceMusic later goes from A to B. With nothing playing, the queued path starts at once
  // instead.
  if (e.playlist.empty() && !e.musicPath.empty()) {
    e.playlist.push_back(e.musicPath);
    e.musicIndex = 0;
  }
  e.playlist.push_back(path);
  if (e.music) {
    // The looping track must end for the advance to move on.
    if (e.playlist.size() >= 2) e.music->SetLooping(false);
    return;
  }
  e.musicIndex = int32_t(e.playlist.size()) - 1;
  PlayTrack(path, e.musicSettings);
}

// Needs a playlist that isn't empty, as the count is a divisor; NextTrack checks this first. A
// shuffled call also raises the counter, so call it once per move and not to peek.
int32_t AudioSystem::NextPlaylistIndex() {
  Engine& e = *m_engine;
  const int32_t count = int32_t(e.playlist.size());
  const int32_t current = e.musicIndex;
  int32_t next = (current + 1) % count;
  if (e.shuffle && count >= 3) {
    // Draws from one entry fewer than the list has, then shifts the draws at or after the current
    // index up by one. With five entries and current 2, the draws 0, 1, 2, 3 become 0, 1, 3, 4.
    next = int32_t((e.shuffleCounter * kShuffleMultiplier) % uint32_t(count - 1));
    ++e.shuffleCounter;
    if (next >= current) ++next;  // never the current track again at once
  }
  return next;
}

void AudioSystem::NextTrack() {
  Engine& e = *m_engine;
  if (e.playlist.empty()) return;
  e.musicIndex = NextPlaylistIndex();
  MusicSettings settings = e.musicSettings;
  // The start offset belongs to the first track only; later ones begin at 0.
  settings.start = 0.0f;
  PlayTrack(e.playlist[size_t(e.musicIndex)], settings);
}

void AudioSystem::StopMusic(float fade) {
  Engine& e = *m_engine;
  e.playlist.clear();
  e.musicIndex = -1;
  FadeOutCurrent(e, fade);
}

void AudioSystem::AdvanceMusic() {
  Engine& e = *m_engine;
  if (!e.music || e.playlist.size() < 2) return;
  const double rate = std::max<uint32_t>(1, e.music->FileSampleRate());
  const double position = double(e.music->CursorFrames()) / rate;
  const double length = double(e.music->LengthFrames()) / rate;
  // A track of 180 s with a fade of 2 s hands over at 178 s, so both fades overlap; the floor of
  // 0.05 s leaves some lead even without a fade. When the length reads 0, only AtEnd can trigger
  // the move.
  const double lead = std::max(0.05, double(e.musicSettings.fade));
  if (e.music->AtEnd() || (length > 0.0 && position >= length - lead)) NextTrack();
}

void AudioSystem::PruneFadedMusic() {
  Engine& e = *m_engine;
  bool any = false;
  for (Sound*& sound : e.musicFading) {
    if (sound->IsPlaying()) continue;
    Sound::Destroy(sound);
    // Nulls mark the destroyed entries for the single erase below, so no freed pointer stays in
    // the list.
    sound = nullptr;
    any = true;
  }
  if (!any) return;
  e.musicFading.erase(std::remove(e.musicFading.begin(), e.musicFading.end(), nullptr), e.musicFading.end());
  if (e.engine) e.engine->CollectGarbage();
}

void AudioSystem::ReleaseMusic() {
  Engine& e = *m_engine;
  Sound::Destroy(e.music);
  e.music = nullptr;
  e.musicPath.clear();
  for (Sound* sound : e.musicFading) Sound::Destroy(sound);
  e.musicFading.clear();
  e.playlist.clear();
  e.musicIndex = -1;
  if (e.engine) e.engine->CollectGarbage();
}

MusicState AudioSystem::MusicInfo() const {
  const Engine& e = *m_engine;
  MusicState state;
  state.track = e.musicPath;
  if (e.music) {
    const double rate = std::max<uint32_t>(1, e.music->FileSampleRate());
    state.position = float(double(e.music->CursorFrames()) / rate);
    state.length = float(double(e.music->LengthFrames()) / rate);
    state.volume = e.music->FadeLevel();
    state.target = e.musicSettings.volume;
    state.streamed = e.music->IsStreamed();
  }
  for (const Sound* sound : e.musicFading) {
    // A stopped track may still wait here for the next prune, so it is not counted as fading.
    if (!sound->IsPlaying()) continue;
    ++state.fading;
    state.fading_volume = std::max(state.fading_volume, sound->FadeLevel());
  }
  state.count = int32_t(e.playlist.size());
  state.index = e.playlist.empty() ? 0 : e.musicIndex + 1;
  return state;
}

}  // namespace qs
