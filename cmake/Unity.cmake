# Unity builds: a target's sources compiled a batch at a time, so the headers and the templates they
# instantiate are handled once a batch instead of once a file.
#
# Files join the first batch with room, in the order of the sources, so a folder's files mostly
# share batches; two files that define the same name at file level (a helper in an
# anonymous namespace, a constant, a struct, a macro) never share a batch: a same-named helper would
# otherwise become an overload, and a call could quietly pick the other file's. A file that sets a
# library's configuration macros before its includes, or pulls in X11's macro-heavy headers, is
# compiled alone.
#
# The names are read when CMake runs: a new file-level name that meets its twin in a batch fails the
# compile with a redefinition; re-running CMake (or renaming the helper) separates them.
#
#   qs_unity_build(<target> <batch-size>)   QS_UNITY_BUILD=OFF builds every file alone.

option(QS_UNITY_BUILD "Compile the library and the test programs in batches of sources" ON)

# The names a source file defines at file level, read from its lines that start in the first column.
function(qs_file_level_names file out_names out_alone)
  file(READ "${file}" text)
  # keep the text a valid CMake list of lines: these characters split or nest lists
  string(REGEX REPLACE "\\[\\[[a-z_:]*\\]\\] *" "" text "${text}")
  string(REPLACE "\\" "/" text "${text}")
  string(REPLACE ";" "`" text "${text}")
  string(REPLACE "[" "(" text "${text}")
  string(REPLACE "]" ")" text "${text}")
  set(alone OFF)
  if(text MATCHES "\n#define (GLFW|GLM|XR|VOLK|IMGUI|VK|VMA|STB)_" OR text MATCHES "#include <(X11/|GLFW/glfw3native)")
    set(alone ON)
  endif()
  string(REGEX MATCHALL "\n[A-Za-z_#][^\n]*" lines "\n${text}")
  set(names "")
  foreach(line IN LISTS lines)
    string(SUBSTRING "${line}" 1 -1 line)
    if(line MATCHES "^#define ([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND names "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^(#|namespace|using|typedef|template|return|extern|static_assert|TEST|INSTANTIATE_|public|private|protected)")
    elseif(line MATCHES "^(struct|class|union|enum)( class| struct)? ([A-Za-z_][A-Za-z0-9_]*)")
      set(name "${CMAKE_MATCH_3}")
      if(NOT line MATCHES "` *$")  # a forward declaration defines nothing
        list(APPEND names "${name}")
      endif()
    else()
      # the last word before the parameters or the initialiser, when a type comes before it
      string(REGEX MATCH "^[^(=`{]*" head "${line}")
      if(head MATCHES "[A-Za-z0-9_>*&][ \t*&]+([A-Za-z_][A-Za-z0-9_]*)[ \t]*$")
        if(NOT CMAKE_MATCH_1 STREQUAL "operator")
          list(APPEND names "${CMAKE_MATCH_1}")
        endif()
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out_names} "${names}" PARENT_SCOPE)
  set(${out_alone} ${alone} PARENT_SCOPE)
endfunction()

function(qs_unity_build target batch)
  if(NOT QS_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(folders "")
  foreach(src IN LISTS sources)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${source_dir}" OUTPUT_VARIABLE src)
    string(FIND "${src}" "${CMAKE_SOURCE_DIR}/" in_source)
    string(FIND "${src}" "${CMAKE_BINARY_DIR}/" in_build)
    if(NOT src MATCHES "\\.cpp$" OR NOT in_source EQUAL 0 OR in_build EQUAL 0)
      continue()  # generated tables and third-party files stay alone
    endif()
    qs_file_level_names("${src}" names alone)
    if(alone)
      continue()
    endif()
    set(key batch)
    if(NOT key IN_LIST folders)
      list(APPEND folders ${key})
      set(count_${key} 0)
    endif()
    # the folder's first batch with room that defines none of the names
    set(group "")
    set(i 0)
    while(i LESS count_${key})
      list(LENGTH files_${key}_${i} size)
      if(size LESS batch)
        set(free ON)
        foreach(name IN LISTS names)
          if(DEFINED seen_${key}_${i}_${name})
            set(free OFF)
            break()
          endif()
        endforeach()
        if(free)
          set(group ${i})
          break()
        endif()
      endif()
      math(EXPR i "${i} + 1")
    endwhile()
    if(group STREQUAL "")
      set(group ${count_${key}})
      math(EXPR count_${key} "${count_${key}} + 1")
    endif()
    list(APPEND files_${key}_${group} "${src}")
    foreach(name IN LISTS names)
      set(seen_${key}_${group}_${name} ON)
    endforeach()
  endforeach()
  foreach(key IN LISTS folders)
    set(i 0)
    while(i LESS count_${key})
      set_source_files_properties(${files_${key}_${i}} PROPERTIES UNITY_GROUP "${key}_${i}")
      math(EXPR i "${i} + 1")
    endwhile()
  endforeach()
endfunction()
