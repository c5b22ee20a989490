# A library's private headers are the ones it lists among its plain sources; what other layers
# may include is in its HEADERS file set. This writes the private ones down for the test
# private_headers, which fails when a file outside the library's folder (and outside that
# folder's own tests) includes one.
set(quorvel_layers quorvel_serial quorvel_transfer quorvel_sim quorvel_session quorvel_cli quorvel_product
    quorvel_res quorvel_ui_core quorvel_ui quorvel_app quorvel_record)
set(quorvel_private_headers)
foreach(layer IN LISTS quorvel_layers)
    if(NOT TARGET ${layer})
        continue()
    endif()
    get_target_property(dir ${layer} SOURCE_DIR)
    get_target_property(sources ${layer} SOURCES)
    get_target_property(public ${layer} HEADER_SET)
    if(NOT public)
        set(public)
    endif()
    foreach(source IN LISTS sources)
        if(NOT source MATCHES "\\.h$")
            continue()
        endif()
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE header)
        if(NOT header IN_LIST public)
            file(RELATIVE_PATH header ${PROJECT_SOURCE_DIR} ${header})
            list(APPEND quorvel_private_headers ${header})
        endif()
    endforeach()
endforeach()

add_test(NAME private_headers
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} "-DHEADERS=${quorvel_private_headers}"
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckPrivateHeaders.cmake)
set_tests_properties(private_headers PROPERTIES LABELS unit TIMEOUT 60)
