# zr4-didod's Modbus/TCP face (libmodbus frames the replies); included by the
# daemon's CMakeLists.txt once the board library is named.
pkg_check_modules(LIBMODBUS REQUIRED IMPORTED_TARGET GLOBAL libmodbus)

add_library(zr4_didod_modbus STATIC
    ${CMAKE_CURRENT_LIST_DIR}/modbus_config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/modbus_face.cpp
    ${CMAKE_CURRENT_LIST_DIR}/modbus_request.cpp)
target_include_directories(zr4_didod_modbus PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zr4_didod_modbus PUBLIC ${ZR4_DIDOD_BOARD_LIBRARY} PkgConfig::LIBMODBUS)
