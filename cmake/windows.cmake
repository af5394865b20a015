# The Windows build: zurozuv.dll with its import library, the resources
# compiled in, and the programs that test it under Wine.
enable_language(RC)

# The stdcall decorations of the 32-bit exports: the bytes of their arguments.
foreach(bytes 0 4 8 16 20 24 28 32 36)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(D${bytes} "@${bytes}")
  else()
    set(D${bytes} "")
  endif()
endforeach()
configure_file(src/zurozuv.def.in ${CMAKE_CURRENT_BINARY_DIR}/zurozuv.def)

add_library(zurozuv_objects OBJECT ${ZUROZUV_SOURCES})
target_include_directories(zurozuv_objects PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                           PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_compile_options(zurozuv_objects PRIVATE ${ZUROZUV_WARNINGS})

add_library(zurozuv_shared SHARED $<TARGET_OBJECTS:zurozuv_objects> src/resources/zurozuv.rc
                                  ${CMAKE_CURRENT_BINARY_DIR}/zurozuv.def)
target_include_directories(zurozuv_shared PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
# The C++ runtime and the thread library are linked in: the DLL needs no
# other DLL than the system's.
target_link_options(zurozuv_shared PRIVATE -static -Wl,--kill-at)
target_link_libraries(zurozuv_shared PRIVATE user32 kernel32)
set_target_properties(zurozuv_shared PROPERTIES OUTPUT_NAME zurozuv PREFIX "" IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a")
set_source_files_properties(src/resources/zurozuv.rc PROPERTIES OBJECT_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/resources/dll.ico)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # The linker's own import library names the undecorated exports, which a
  # caller compiled with WINAPI cannot link against: dlltool makes one that
  # maps the decorated names onto them.
  add_custom_command(TARGET zurozuv_shared POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} --def ${CMAKE_CURRENT_BINARY_DIR}/zurozuv.def --dllname zurozuv.dll --kill-at
            --output-lib $<TARGET_LINKER_FILE:zurozuv_shared>
    VERBATIM)
endif()

# The command, zurozuv.exe, linked through the import library. It writes BMP
# files only: no Debian package builds libpng for MinGW-w64.
file(GLOB ZUROZUV_CLI_SOURCES CONFIGURE_DEPENDS cli/*.cpp)
list(FILTER ZUROZUV_CLI_SOURCES EXCLUDE REGEX "/(host_posix|png)\\.cpp$")
add_executable(zurozuv_cli ${ZUROZUV_CLI_SOURCES})
target_compile_definitions(zurozuv_cli PRIVATE NOMINMAX WIN32_LEAN_AND_MEAN)
target_compile_options(zurozuv_cli PRIVATE ${ZUROZUV_WARNINGS} -Os)
target_link_libraries(zurozuv_cli PRIVATE zurozuv_shared)
target_link_options(zurozuv_cli PRIVATE -static)
set_target_properties(zurozuv_cli PROPERTIES OUTPUT_NAME zurozuv)

# The tests under Wine (scripts/wine-tests.sh runs them): one program linked
# through the import library, one that loads the DLL by itself.
add_executable(zurozuv_wine_test tests/windows/wine_test.c tests/windows/hashes.c)
target_compile_definitions(zurozuv_wine_test PRIVATE ZUROZUV_HASHES_NO_MAIN)
target_include_directories(zurozuv_wine_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/windows)
target_link_libraries(zurozuv_wine_test PRIVATE zurozuv_shared version user32)
target_compile_options(zurozuv_wine_test PRIVATE -Wall -Wextra -Werror)
# Eight 13.7-megapixel decodes at once need more than 2 GB of address space in a 32-bit process.
target_link_options(zurozuv_wine_test PRIVATE -static $<$<EQUAL:${CMAKE_SIZEOF_VOID_P},4>:-Wl,--large-address-aware>)
set_target_properties(zurozuv_wine_test PROPERTIES OUTPUT_NAME wine_test)

# The C++ interface, built as an application builds it.
add_executable(zurozuv_cpp_test tests/windows/cpp_test.cpp)
target_link_libraries(zurozuv_cpp_test PRIVATE zurozuv_shared)
target_compile_options(zurozuv_cpp_test PRIVATE ${ZUROZUV_WARNINGS})
target_link_options(zurozuv_cpp_test PRIVATE -static)
set_target_properties(zurozuv_cpp_test PROPERTIES OUTPUT_NAME cpp_test)

add_executable(zurozuv_unload_test tests/windows/unload_test.c)
target_include_directories(zurozuv_unload_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_compile_options(zurozuv_unload_test PRIVATE -Wall -Wextra -Werror)
target_link_options(zurozuv_unload_test PRIVATE -static)
set_target_properties(zurozuv_unload_test PROPERTIES OUTPUT_NAME unload_test)

# The example of use: a viewer in plain Win32 C, linked through the import
# library.
add_executable(zurozuv_viewer WIN32 examples/viewer/viewer.c)
target_link_libraries(zurozuv_viewer PRIVATE zurozuv_shared comctl32 comdlg32 gdi32 user32)
target_compile_options(zurozuv_viewer PRIVATE -Wall -Wextra -Werror)
target_link_options(zurozuv_viewer PRIVATE -static)
set_target_properties(zurozuv_viewer PROPERTIES OUTPUT_NAME viewer)

# The GoogleTest tests that need nothing of the host but the library itself,
# built with GoogleTest's own sources (Debian ships them in /usr/src).
set(ZUROZUV_GTEST_SOURCES /usr/src/googletest CACHE PATH "GoogleTest's sources")
if(EXISTS ${ZUROZUV_GTEST_SOURCES}/CMakeLists.txt)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${ZUROZUV_GTEST_SOURCES} ${CMAKE_CURRENT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_executable(zurozuv_host_tests tests/idct_test.cpp tests/output_test.cpp tests/quantize_test.cpp
                                    $<TARGET_OBJECTS:zurozuv_objects>)
  target_include_directories(zurozuv_host_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(zurozuv_host_tests PRIVATE gtest gtest_main user32)
  target_compile_options(zurozuv_host_tests PRIVATE ${ZUROZUV_WARNINGS} -Wno-conversion)
  target_link_options(zurozuv_host_tests PRIVATE -static)
  set_target_properties(zurozuv_host_tests PROPERTIES OUTPUT_NAME host_tests)
endif()
