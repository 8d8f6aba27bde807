# planted as: tools/tavo/CMakeLists.txt
# expect: links tavo_records
# A program on top linking the module's insides through a variable.
set(planted_insides tavo_records)
add_executable(planted_link_top ${CMAKE_CURRENT_LIST_DIR}/top_main.cpp)
tavo_floor(planted_link_top top)
target_link_libraries(planted_link_top PRIVATE ${planted_insides})
