# Writes a schema file into a header as a string constant:
#   cmake -DIN=<file.sql> -DOUT=<file.h> -DNAME=<constant> -P embed.cmake
file(READ "${IN}" text)
string(FIND "${text}" ")schema_sql\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the literal's closing delimiter")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${IN} at build time; edit that file.\n#pragma once\n#include <string_view>\n"
  "namespace backend {\ninline constexpr std::string_view ${NAME} = R\"schema_sql(${text})schema_sql\";\n}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
