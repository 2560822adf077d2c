# QS_SANITIZE: AddressSanitizer and UndefinedBehaviorSanitizer on every target (`make sanitize`).
# vptr stays off: Debian's glslang is built without RTTI, so its classes have no type info to check.
option(QS_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(QS_SANITIZE)
  set(QS_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer)
  add_compile_options(${QS_SANITIZE_FLAGS} -O1 -g1)
  add_link_options(${QS_SANITIZE_FLAGS})
endif()

# The bounds check off for one third-party file: ImGui 1.86's OpenGL loader (compiled into
# imgui_impl_opengl3.cpp) declares its procedure table one entry shorter than the names it fills.
# The union it lives in has the room, so the write lands inside the object; only the check objects.
function(qs_sanitize_third_party)
  if(QS_SANITIZE)
    set_property(SOURCE ${QS_IMGUI_BACKENDS}/imgui_impl_opengl3.cpp APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=bounds)
  endif()
endfunction()
