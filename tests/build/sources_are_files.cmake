# Fails when a library names a source that is not a regular file: a stray blank in a path
# ("${dir} / x.cpp") turns one source into a folder, a "/" and a bare name, and the build
# compiles whatever the bare name happens to resolve to.
#   cmake -DTARGET=<name> -DDIR=<source dir of the target> -DSOURCES=<list> -P sources_are_files.cmake
set(bad "")
foreach(src IN LISTS SOURCES)
  if(src MATCHES "^\\$<")  # generator expressions are not paths
    continue()
  endif()
  if(IS_ABSOLUTE "${src}")
    set(path "${src}")
  else()
    set(path "${DIR}/${src}")
  endif()
  if(IS_DIRECTORY "${path}" OR NOT EXISTS "${path}")
    list(APPEND bad "'${src}'")
  endif()
endforeach()
if(bad)
  list(JOIN bad ", " bad)
  message(FATAL_ERROR "${TARGET}: sources that are not files: ${bad}")
endif()
