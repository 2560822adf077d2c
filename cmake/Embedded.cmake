# Tables of source files carried inside the program: a folder's files of the given endings become a
# sorted {name, text} table generated at build time (tools/EmbedFiles.cmake). Adding a file to the
# folder is all it takes to add a record.

# qs_embed_files(<target> FOLDER <dir> EXTENSIONS <ext>... HEADER <h> NAMESPACE <ns> RECORD <type> TABLE <name>)
function(qs_embed_files target)
  cmake_parse_arguments(E "" "FOLDER;HEADER;NAMESPACE;RECORD;TABLE" "EXTENSIONS" ${ARGN})
  set(patterns "")
  foreach(ext IN LISTS E_EXTENSIONS)
    list(APPEND patterns "${E_FOLDER}/*.${ext}")
  endforeach()
  file(GLOB files CONFIGURE_DEPENDS RELATIVE "${E_FOLDER}" ${patterns})
  list(SORT files COMPARE STRING CASE SENSITIVE)
  set(absolute "")
  foreach(f IN LISTS files)
    list(APPEND absolute "${E_FOLDER}/${f}")
  endforeach()
  # the names are on the command line, so adding or removing a file regenerates the table
  list(JOIN files "|" names)
  set(output "${CMAKE_BINARY_DIR}/generated/${E_TABLE}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} "-DFOLDER=${E_FOLDER}" "-DNAMES=${names}" "-DOUTPUT=${output}"
            "-DHEADER=${E_HEADER}" "-DNAMESPACE=${E_NAMESPACE}" "-DRECORD=${E_RECORD}" "-DTABLE=${E_TABLE}"
            -P "${CMAKE_SOURCE_DIR}/tools/EmbedFiles.cmake"
    DEPENDS ${absolute} "${CMAKE_SOURCE_DIR}/tools/EmbedFiles.cmake" "${CMAKE_SOURCE_DIR}/cmake/Embedded.cmake"
    COMMENT "Embedding ${E_FOLDER} as ${E_TABLE}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()

qs_embed_files(emberwell_core
  FOLDER "${CMAKE_SOURCE_DIR}/src/shaders"
  EXTENSIONS vert frag comp glsl mesh task
  HEADER "render/ShaderTable.h" NAMESPACE qs RECORD ShaderSource TABLE ShaderTable)
qs_embed_files(emberwell_core
  FOLDER "${CMAKE_SOURCE_DIR}/src/scripts"
  EXTENSIONS lua
  HEADER "scene/GameplayKeyImport.h" NAMESPACE qs RECORD BuiltInScript TABLE BuiltInScripts)

# The same table from named files of a folder outside the source tree, any bytes kept exactly:
# qs_embed_named_files(<target> FOLDER <dir> NAMES <file>... HEADER <h> NAMESPACE <ns> RECORD <type> TABLE <name>)
function(qs_embed_named_files target)
  cmake_parse_arguments(E "" "FOLDER;HEADER;NAMESPACE;RECORD;TABLE" "NAMES" ${ARGN})
  set(absolute "")
  foreach(f IN LISTS E_NAMES)
    if(NOT EXISTS "${E_FOLDER}/${f}")
      message(FATAL_ERROR "${E_FOLDER}/${f} is missing (see deps/debian.txt)")
    endif()
    list(APPEND absolute "${E_FOLDER}/${f}")
  endforeach()
  list(JOIN E_NAMES "|" names)
  set(output "${CMAKE_BINARY_DIR}/generated/${E_TABLE}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} "-DFOLDER=${E_FOLDER}" "-DNAMES=${names}" "-DOUTPUT=${output}"
            "-DHEADER=${E_HEADER}" "-DNAMESPACE=${E_NAMESPACE}" "-DRECORD=${E_RECORD}" "-DTABLE=${E_TABLE}"
            -P "${CMAKE_SOURCE_DIR}/tools/EmbedFiles.cmake"
    DEPENDS ${absolute} "${CMAKE_SOURCE_DIR}/tools/EmbedFiles.cmake" "${CMAKE_SOURCE_DIR}/cmake/Embedded.cmake"
    COMMENT "Embedding ${E_TABLE} from ${E_FOLDER}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()

# The UI's two built-in fonts, from fonts-dejavu-core (never copied into the repo).
qs_embed_named_files(emberwell_core
  FOLDER "/usr/share/fonts/truetype/dejavu"
  NAMES DejaVuSans.ttf DejaVuSans-Bold.ttf
  HEADER "ui/BuiltInFonts.h" NAMESPACE qs RECORD BuiltInFont TABLE BuiltInFontTable)
