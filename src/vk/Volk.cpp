// The one place volk's implementation is compiled: every Vulkan entry point of the program is a
// volk function pointer, loaded at run time (the program never links the Vulkan loader).
#define VOLK_IMPLEMENTATION
#include <volk.h>
