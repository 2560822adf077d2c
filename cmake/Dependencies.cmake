# Every third-party library the engine links, all from Debian packages (deps/debian.txt).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(glm REQUIRED)
find_package(glslang REQUIRED)
find_package(meshoptimizer REQUIRED)
find_package(astcenc REQUIRED)
find_package(SDL2 REQUIRED)

pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.4-c++)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(BULLET REQUIRED IMPORTED_TARGET bullet)
pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(ENET REQUIRED IMPORTED_TARGET libenet)
pkg_check_modules(OPENXR REQUIRED IMPORTED_TARGET openxr)
pkg_check_modules(TINYGLTF REQUIRED IMPORTED_TARGET tinygltf)

find_library(RECAST_LIB Recast REQUIRED)
find_library(DETOUR_LIB Detour REQUIRED)
find_library(DETOUR_CROWD_LIB DetourCrowd REQUIRED)
find_library(DETOUR_TILECACHE_LIB DetourTileCache REQUIRED)
add_library(qs_recast INTERFACE)
target_include_directories(qs_recast INTERFACE /usr/include/recastnavigation)
target_link_libraries(qs_recast INTERFACE ${DETOUR_CROWD_LIB} ${DETOUR_TILECACHE_LIB} ${DETOUR_LIB} ${RECAST_LIB})

# Dear ImGui 1.86: the core is Debian's libimgui.a; its backends ship as sources, compiled here.
set(QS_IMGUI_BACKENDS /usr/share/doc/libimgui-dev/examples/backends)
set(QS_THIRD_PARTY_SOURCES
  ${QS_IMGUI_BACKENDS}/imgui_impl_glfw.cpp
  ${QS_IMGUI_BACKENDS}/imgui_impl_opengl3.cpp
  ${QS_IMGUI_BACKENDS}/imgui_impl_vulkan.cpp)
set_source_files_properties(${QS_THIRD_PARTY_SOURCES} PROPERTIES
  COMPILE_DEFINITIONS "IMGUI_IMPL_VULKAN_NO_PROTOTYPES;VK_NO_PROTOTYPES"
  COMPILE_OPTIONS "-w"
  INCLUDE_DIRECTORIES "/usr/include/imgui;/usr/include/imgui/backends")

set(QS_LIBRARIES
  nlohmann_json::nlohmann_json glm::glm
  glslang::glslang glslang::SPIRV glslang::glslang-default-resource-limits
  meshoptimizer::meshoptimizer astcenc::astcenc
  PkgConfig::LUA PkgConfig::STB PkgConfig::BULLET PkgConfig::GLFW
  PkgConfig::SNDFILE PkgConfig::SODIUM PkgConfig::CURL PkgConfig::ARCHIVE PkgConfig::ENET
  PkgConfig::OPENXR PkgConfig::TINYGLTF SDL2::SDL2 qs_recast
  # core archive after our backend objects (which are part of emberwell_core)
  PkgConfig::IMGUI
  Threads::Threads ${CMAKE_DL_LIBS})
