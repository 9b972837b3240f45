# Writes OUTPUT, a C++ source that defines the const char* NAME (namespace corvane) holding the
# text of INPUT, so the report page can be edited as a page and still ship inside the program.
file(READ ${INPUT} text)
set(delimiter "corvane_embedded")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter")
endif()
file(WRITE ${OUTPUT}.tmp "// Generated from ${INPUT} by scripts/embed_text.cmake; edit that file instead.\n#include \"report/report.h\"\nnamespace corvane {\nconst char* const ${NAME} = R\"${delimiter}(")
file(APPEND ${OUTPUT}.tmp "${text}")
file(APPEND ${OUTPUT}.tmp ")${delimiter}\";\n}  // namespace corvane\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
