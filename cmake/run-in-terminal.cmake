# Runs a command with a pseudo-terminal as its controlling terminal and prints
# what it wrote, so that a test can match it. Wine gives a program a console
# only when it is started from a terminal.
#   cmake -DOUTPUT=FILE -P run-in-terminal.cmake -- COMMAND [ARG...]
cmake_minimum_required(VERSION 3.20)

set(command "")
set(seen_separator FALSE)
foreach(i RANGE 1 ${CMAKE_ARGC})
  if(seen_separator AND DEFINED CMAKE_ARGV${i})
    # Single quotes keep the shell that runs the command from reading anything.
    string(REPLACE "'" "'\\''" word "${CMAKE_ARGV${i}}")
    string(APPEND command " '${word}'")
  elseif("${CMAKE_ARGV${i}}" STREQUAL "--")
    set(seen_separator TRUE)
  endif()
endforeach()

# The terminal itself gets the program's console drawing; the report goes to
# a file of its own, free of it.
execute_process(COMMAND script -qec "${command} >'${OUTPUT}' 2>&1" /dev/null
  INPUT_FILE /dev/null OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE status)
file(READ "${OUTPUT}" report)
message("${report}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "exit status ${status}")
endif()
