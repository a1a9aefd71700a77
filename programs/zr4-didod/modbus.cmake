# zr4-didod's Modbus/TCP face (libmodbus frames the replies); included by the
# daemon's CMakeLists.txt.
pkg_check_modules(LIBMODBUS REQUIRED IMPORTED_TARGET GLOBAL libmodbus)

add_library(zr4dido_didod_modbus STATIC
    ${CMAKE_CURRENT_LIST_DIR}/modbus_config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/modbus_face.cpp
    ${CMAKE_CURRENT_LIST_DIR}/modbus_request.cpp
    ${CMAKE_CURRENT_LIST_DIR}/safe_levels.cpp)
# The board library (for zr4dido_pin) comes from what links the face: the
# daemon's libzr4dido.so.1, or zr4dido_core for the fuzz target, whose
# sanitizer build cannot link the shared library. zr4dido_common brings the
# public header.
target_include_directories(zr4dido_didod_modbus PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zr4dido_didod_modbus PUBLIC PkgConfig::LIBMODBUS zr4dido_common zr4dido_ini
    zr4dido_loop zr4dido_net)
