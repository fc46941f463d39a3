# One compile policy for every target of the project: language level, warnings,
# hardening and the Qt defines that keep signal/slot connections explicit.
add_library(halvex_policy INTERFACE)
target_compile_features(halvex_policy INTERFACE cxx_std_20)
target_compile_definitions(halvex_policy INTERFACE
  QT_NO_CONTEXTLESS_CONNECT
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
  QT_NO_KEYWORDS
  QT_USE_QSTRINGBUILDER)
if(MSVC)
  # The same warnings and hardening in MSVC's words: Control Flow Guard, and the
  # Unicode Win32 API; ASLR and DEP are on by default.
  target_compile_options(halvex_policy INTERFACE /W4 /permissive- /utf-8 /Zc:__cplusplus /guard:cf /sdl)
  target_compile_definitions(halvex_policy INTERFACE UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
  target_link_options(halvex_policy INTERFACE /guard:cf)
else()
  target_compile_options(halvex_policy INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough
    -fstack-protector-strong)
  target_compile_definitions(halvex_policy INTERFACE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  if(MINGW)
    # PE hardening: ASLR (with high-entropy addresses) and DEP. MinGW's GCC has no
    # Control Flow Guard; the stack protector and fortified calls come from libssp.
    target_link_options(halvex_policy INTERFACE
      -fstack-protector-strong -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va)
    target_compile_definitions(halvex_policy INTERFACE
      UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
  else()
    target_link_options(halvex_policy INTERFACE -Wl,-z,relro -Wl,-z,now)
  endif()
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

if(HALVEX_SANITIZE)
  target_compile_options(halvex_policy INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(halvex_policy INTERFACE -fsanitize=address,undefined)
endif()
