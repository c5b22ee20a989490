# The Windows installer, package/quorvel-VERSION-setup.exe: pkg/windows/quorvel.nsi made into a
# 64-bit installer by NSIS's makensis (Debian nsis), from stripped copies of both programs and
# the two texts the zip carries. Built with everything else when makensis is there.
find_program(QUORVEL_MAKENSIS makensis)
if(NOT QUORVEL_MAKENSIS)
    message(STATUS "No makensis (Debian nsis): the Windows installer is not built")
    return()
endif()
include(${PROJECT_SOURCE_DIR}/res/product.cmake)

set(stage ${PROJECT_BINARY_DIR}/installer)
set(QUORVEL_INSTALLER ${PROJECT_BINARY_DIR}/package/${QUORVEL_EXECUTABLE}-${PROJECT_VERSION}-setup.exe)
set(script ${PROJECT_SOURCE_DIR}/pkg/windows/quorvel.nsi)
set(icon "")
if(QUORVEL_ICO_FILE AND EXISTS ${QUORVEL_ICO_FILE})
    set(icon ${QUORVEL_ICO_FILE})
endif()
add_custom_command(
    OUTPUT ${QUORVEL_INSTALLER}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage} ${PROJECT_BINARY_DIR}/package
    COMMAND ${CMAKE_STRIP} -o ${stage}/quorvel.exe $<TARGET_FILE:quorvel>
    COMMAND ${CMAKE_STRIP} -o ${stage}/quorvel-send.exe $<TARGET_FILE:quorvel-send>
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_BINARY_DIR}/README-Windows.txt
            ${PROJECT_BINARY_DIR}/LICENSES.txt ${stage}
    COMMAND ${QUORVEL_MAKENSIS} -V2 -NOCD
            -DVERSION=${PROJECT_VERSION} -DOUTFILE=${QUORVEL_INSTALLER} -DSTAGE=${stage}
            -DICON=${icon} -DNAME=${QUORVEL_NAME} -DMAKER=${QUORVEL_MAKER} -DURL=${QUORVEL_URL}
            "-DAUC_TYPE=IRD upgrade code file" "-DBUC_TYPE=Boot upgrade code file"
            ${script}
    DEPENDS quorvel quorvel-send ${script} ${PROJECT_BINARY_DIR}/README-Windows.txt
            ${PROJECT_BINARY_DIR}/LICENSES.txt
    COMMENT "Making the installer ${QUORVEL_EXECUTABLE}-${PROJECT_VERSION}-setup.exe"
    VERBATIM)
add_custom_target(quorvel_installer ALL DEPENDS ${QUORVEL_INSTALLER})
