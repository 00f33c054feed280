# Writes OUTPUT, the man page source TEMPLATE with its line
# @COMMANDS_AND_OPTIONS@ replaced by the text of the file SECTIONS.
#   cmake -DTEMPLATE=... -DSECTIONS=... -DOUTPUT=... -P ManPage.cmake
file(READ ${TEMPLATE} template)
file(READ ${SECTIONS} sections)
string(FIND "${template}" "@COMMANDS_AND_OPTIONS@" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${TEMPLATE} has no line @COMMANDS_AND_OPTIONS@")
endif()
string(REPLACE "@COMMANDS_AND_OPTIONS@\n" "${sections}" page "${template}")
file(WRITE ${OUTPUT}.tmp "${page}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
