# The hair compute stages (src/physics/shaders/*.comp) compiled by Debian's glslangValidator into
# SPIR-V at build time and carried in the program as a table sorted by file name
# ("HairTeleport.spv" ...), which the Vulkan back end of the hair compute loads by name.

find_program(QS_GLSLANG_VALIDATOR glslangValidator REQUIRED)  # glslang-tools (deps/debian.txt)
set(QS_HAIR_SHADER_DIR "${CMAKE_SOURCE_DIR}/src/physics/shaders")
set(QS_HAIR_SPIRV_DIR "${CMAKE_BINARY_DIR}/generated/hair_spirv")
file(MAKE_DIRECTORY "${QS_HAIR_SPIRV_DIR}")
file(GLOB QS_HAIR_STAGES CONFIGURE_DEPENDS RELATIVE "${QS_HAIR_SHADER_DIR}" "${QS_HAIR_SHADER_DIR}/*.comp")
file(GLOB QS_HAIR_INCLUDES CONFIGURE_DEPENDS "${QS_HAIR_SHADER_DIR}/*.glsl")
list(SORT QS_HAIR_STAGES COMPARE STRING CASE SENSITIVE)

set(spirv_names "")
set(spirv_files "")
foreach(stage IN LISTS QS_HAIR_STAGES)
  string(REGEX REPLACE "\\.comp$" ".spv" spv "${stage}")
  add_custom_command(
    OUTPUT "${QS_HAIR_SPIRV_DIR}/${spv}"
    COMMAND ${QS_GLSLANG_VALIDATOR} -V --target-env vulkan1.1 --quiet -o "${QS_HAIR_SPIRV_DIR}/${spv}"
            "${QS_HAIR_SHADER_DIR}/${stage}"
    DEPENDS "${QS_HAIR_SHADER_DIR}/${stage}" ${QS_HAIR_INCLUDES}
    COMMENT "Compiling the hair stage ${stage}"
    VERBATIM)
  list(APPEND spirv_names "${spv}")
  list(APPEND spirv_files "${QS_HAIR_SPIRV_DIR}/${spv}")
endforeach()

list(JOIN spirv_names "|" names)
set(output "${CMAKE_BINARY_DIR}/generated/HairSpirvTable.cpp")
add_custom_command(
  OUTPUT "${output}"
  COMMAND ${CMAKE_COMMAND} "-DFOLDER=${QS_HAIR_SPIRV_DIR}" "-DNAMES=${names}" "-DOUTPUT=${output}"
          "-DHEADER=physics/HairSpirv.h" "-DNAMESPACE=qs::hair" "-DRECORD=SpirvModule" "-DTABLE=SpirvTable"
          -P "${CMAKE_SOURCE_DIR}/tools/EmbedFiles.cmake"
  DEPENDS ${spirv_files} "${CMAKE_SOURCE_DIR}/tools/EmbedFiles.cmake" "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Embedding the hair stages' SPIR-V"
  VERBATIM)
target_sources(emberwell_core PRIVATE "${output}")
