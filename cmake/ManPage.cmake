# quorvel_install_man(PAGE COMPONENT NAME): installs the man page PAGE (a path relative to the
# calling directory, such as quorvel-send.1) gzipped, as the distributions ship them, into the
# package part NAME. -n keeps the name and time out of the gzip header, so the same page gives
# the same bytes on every build. Where there is no man, there is nothing to install.
function(quorvel_install_man page)
    cmake_parse_arguments(M "" "COMPONENT" "" ${ARGN})
    if(NOT UNIX)
        return()
    endif()
    find_program(QUORVEL_GZIP gzip REQUIRED)
    get_filename_component(name ${page} NAME)
    string(REGEX MATCH "[0-9]$" section ${name})
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/${page})
    set(packed ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
    add_custom_command(
        OUTPUT ${packed}
        COMMAND ${QUORVEL_GZIP} -9n -c ${source} > ${packed}
        DEPENDS ${source}
        COMMENT "Compressing the man page ${name}"
        VERBATIM)
    add_custom_target(man_${name} ALL DEPENDS ${packed})
    install(FILES ${packed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${M_COMPONENT})
endfunction()
