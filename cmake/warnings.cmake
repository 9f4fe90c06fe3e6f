# Project warnings, linked PRIVATE into every target of ours.
add_library(tessivar_warnings INTERFACE)
if(MSVC)
  target_compile_options(tessivar_warnings INTERFACE /W4 /permissive- /utf-8)
else()
  target_compile_options(tessivar_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow
                         -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
                         -Wnull-dereference -Wimplicit-fallthrough)
endif()

# Windows programs of ours: static, so that the exe needs no MinGW runtime DLL; Unicode APIs.
function(tessivar_windows_program target)
  if(WIN32)
    target_compile_definitions(${target} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                               _WIN32_WINNT=0x0A00)
    if(MINGW)
      target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
    endif()
  endif()
endfunction()
