# Install rules: the headers, both libraries, the command and its manual
# page, a CMake package (zurozuv::zurozuv, zurozuv::zurozuv_static) and a
# pkg-config file. Everything is placed relative to the prefix given at
# install time, so `cmake --install build --prefix P` gives a usable tree.
include(CMakePackageConfigHelpers)

set(ZUROZUV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zurozuv)

set_target_properties(zurozuv_shared PROPERTIES EXPORT_NAME zurozuv)
set_target_properties(zurozuv_static PROPERTIES EXPORT_NAME zurozuv_static)
install(TARGETS zurozuv_shared zurozuv_static EXPORT zurozuvTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(ZUROZUV_CLI)
  install(TARGETS zurozuv_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES doc/zurozuv.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES include/zurozuv.h include/zurozuv.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT zurozuvTargets NAMESPACE zurozuv:: DESTINATION ${ZUROZUV_CMAKE_DIR})
configure_package_config_file(cmake/zurozuvConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/zurozuvConfig.cmake
                              INSTALL_DESTINATION ${ZUROZUV_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zurozuvConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zurozuvConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/zurozuvConfigVersion.cmake
        DESTINATION ${ZUROZUV_CMAKE_DIR})

# The .pc file finds the prefix from its own place, as the CMake package does.
function(zurozuv_pc_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
set(ZUROZUV_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ZUROZUV_PC_PREFIX /prefix/${ZUROZUV_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" ZUROZUV_PC_PREFIX "${ZUROZUV_PC_PREFIX}")
zurozuv_pc_dir(ZUROZUV_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
zurozuv_pc_dir(ZUROZUV_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
configure_file(cmake/zurozuv.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zurozuv.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zurozuv.pc DESTINATION ${ZUROZUV_PC_DIR})
