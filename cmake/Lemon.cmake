# quill_lemon_grammar(<out_var> <grammar.y>)
# Generates an LALR(1) push parser from a lemon grammar into the build tree. The generated
# .c file is compiled as C++ (so it can call the project's C++ code directly) and the header
# with the token numbers is placed beside it. <out_var> receives the generated source.
find_program(LEMON_EXECUTABLE lemon REQUIRED)
find_file(LEMON_TEMPLATE lempar.c PATHS /usr/share/lemon NO_DEFAULT_PATH REQUIRED)

function(quill_lemon_grammar out_var grammar)
  get_filename_component(name ${grammar} NAME_WE)
  get_filename_component(src ${grammar} ABSOLUTE)
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/lemon)
  file(MAKE_DIRECTORY ${outdir})
  set(gen_c ${outdir}/${name}.c)
  set(gen_cpp ${outdir}/${name}.cpp)
  add_custom_command(
    OUTPUT ${gen_cpp} ${outdir}/${name}.h
    COMMAND ${LEMON_EXECUTABLE} -q -T${LEMON_TEMPLATE} -d${outdir} ${src}
    COMMAND ${CMAKE_COMMAND} -E rename ${gen_c} ${gen_cpp}
    DEPENDS ${src} ${LEMON_TEMPLATE}
    COMMENT "lemon ${name}.y"
    VERBATIM)
  set_source_files_properties(${gen_cpp} PROPERTIES
    COMPILE_OPTIONS "-Wno-unused-parameter;-Wno-unused-variable;-Wno-unused-but-set-variable;-Wno-implicit-fallthrough")
  set(${out_var} ${gen_cpp} PARENT_SCOPE)
endfunction()
