# Install rules: the plug-in, the stand-in host libraries, sctool, the public headers, and the
# CMake package and pkg-config files through which hosts find them.
include(CMakePackageConfigHelpers)

set(SCT_PACKAGE TessarineCodecsSct)
set(SCT_INCLUDE_SUBDIR tessarine-codecs-sct)
set(SCT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${SCT_PACKAGE})

# In the export the namespace supplies the "Tessarine." prefix: Tessarine::Codecs.Sct and so on.
set_target_properties(Tessarine.Codecs.Sct PROPERTIES EXPORT_NAME Codecs.Sct)
set_target_properties(Tessarine.Kernel PROPERTIES EXPORT_NAME Kernel)
set_target_properties(Tessarine.ColorConversion PROPERTIES EXPORT_NAME ColorConversion)

# The same names for projects that take this one in with add_subdirectory or FetchContent.
add_library(Tessarine::Codecs.Sct ALIAS Tessarine.Codecs.Sct)
add_library(Tessarine::Kernel ALIAS Tessarine.Kernel)
add_library(Tessarine::ColorConversion ALIAS Tessarine.ColorConversion)

# The installed headers need C++20 (std::span); consumers get the standard from the targets.
foreach(target IN ITEMS Tessarine.Codecs.Sct Tessarine.Kernel Tessarine.ColorConversion)
    target_compile_features(${target} INTERFACE cxx_std_20)
endforeach()

# The plug-in does not link the kernel or the colour engine: a host links Tessarine::Kernel
# and Tessarine::ColorConversion (or its own libraries with those symbols) beside it.
install(TARGETS Tessarine.Codecs.Sct Tessarine.Kernel Tessarine.ColorConversion
    EXPORT ${SCT_PACKAGE}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT Runtime
        NAMELINK_COMPONENT Development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)

if(TARGET sctool)
    # Finds the libraries beside it wherever the prefix is moved to.
    get_target_property(sct_tool_rpath sctool INSTALL_RPATH)
    if(NOT sct_tool_rpath AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
        file(RELATIVE_PATH sct_bin_to_lib
            /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
        set_target_properties(sctool PROPERTIES INSTALL_RPATH "$ORIGIN/${sct_bin_to_lib}")
    endif()
    install(TARGETS sctool
        EXPORT ${SCT_PACKAGE}Targets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
endif()

# Headers keep their directories, as they include one another by "host/...", "codec/..." paths.
set(sct_header_root ${CMAKE_INSTALL_INCLUDEDIR}/${SCT_INCLUDE_SUBDIR})
install(FILES
    host/color_conversion.h
    host/export.h
    host/kernel.h
    host/status.h
    host/text_conversion.h
    DESTINATION ${sct_header_root}/host COMPONENT Development)
install(FILES
    codec/codec.h
    codec/sct_writer.h
    codec/status.h
    DESTINATION ${sct_header_root}/codec COMPONENT Development)
install(FILES
    platform/kernel/bitmap.h
    platform/kernel/callbacks.h
    platform/kernel/file_stream.h
    platform/kernel/memory_stream.h
    DESTINATION ${sct_header_root}/platform/kernel COMPONENT Development)
install(FILES
    platform/text/utf.h
    DESTINATION ${sct_header_root}/platform/text COMPONENT Development)
install(FILES
    platform/color/engine_settings.h
    DESTINATION ${sct_header_root}/platform/color COMPONENT Development)

install(EXPORT ${SCT_PACKAGE}Targets
    NAMESPACE Tessarine::
    DESTINATION ${SCT_CMAKE_DIR}
    COMPONENT Development)

configure_package_config_file(
    ${CMAKE_CURRENT_LIST_DIR}/${SCT_PACKAGE}Config.cmake.in
    ${PROJECT_BINARY_DIR}/cmake/${SCT_PACKAGE}Config.cmake
    INSTALL_DESTINATION ${SCT_CMAKE_DIR})
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/cmake/${SCT_PACKAGE}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/cmake/${SCT_PACKAGE}Config.cmake
    ${PROJECT_BINARY_DIR}/cmake/${SCT_PACKAGE}ConfigVersion.cmake
    DESTINATION ${SCT_CMAKE_DIR}
    COMPONENT Development)

# pkg-config: paths relative to the .pc file, so the installed tree can be moved.
set(sct_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(SCT_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH sct_pc_up /prefix/${sct_pc_dir} /prefix)
    string(REGEX REPLACE "/$" "" sct_pc_up "${sct_pc_up}")
    set(SCT_PC_PREFIX "\${pcfiledir}/${sct_pc_up}")
endif()
foreach(kind IN ITEMS LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
        set(SCT_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
        set(SCT_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tessarine-codecs-sct.pc.in
    ${PROJECT_BINARY_DIR}/cmake/tessarine-codecs-sct.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cmake/tessarine-codecs-sct.pc
    DESTINATION ${sct_pc_dir} COMPONENT Development)
