# Writes OUTPUT, the tools' version source: the project's VERSION and the
# commit the tree was built from. Run at every build, so that a commit made
# since the last configure shows; the file is rewritten only when the text
# changes, so that nothing relinks for nothing. COMMIT, when given (a tree
# copied out of git, as for the package), is taken as it is; else without
# git (a tree from a source archive) the commit is "unknown".
if(NOT COMMIT STREQUAL "")
  set(commit "${COMMIT}")
  set(failed 0)
else()
execute_process(COMMAND git -C "${SOURCE_DIR}" describe --always --dirty
                        --abbrev=12
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed ERROR_QUIET)
endif()
if(failed OR commit STREQUAL "")
  set(commit "unknown")
endif()
set(text "#include \"tools/ToolVersion.h\"\n\nnamespace vemo {\nnamespace tools {\n\nconst char kToolVersion[] = \"${VERSION}\";\nconst char kToolCommit[] = \"${commit}\";\n\n}  // namespace tools\n}  // namespace vemo\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
