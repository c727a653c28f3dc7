# Sets DOWNLOADER_REVISION to the commit the sources were configured from:
# git's short hash, with "-modified" when tracked files differ from it, and
# "unknown" outside a git checkout (a source tarball). A value given on the
# command line (-DDOWNLOADER_REVISION=...) is kept.
if(DOWNLOADER_REVISION)
  return()
endif()
set(DOWNLOADER_REVISION unknown)
find_package(Git QUIET)
if(NOT GIT_FOUND)
  return()
endif()
# Only a checkout of this very tree counts, not one that merely lies around it.
execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} RESULT_VARIABLE revision_status
  OUTPUT_VARIABLE revision_top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT revision_status EQUAL 0)
  return()
endif()
file(REAL_PATH "${revision_top}" revision_top)
file(REAL_PATH "${PROJECT_SOURCE_DIR}" revision_source)
if(NOT revision_top STREQUAL revision_source)
  return()
endif()
execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} RESULT_VARIABLE revision_status
  OUTPUT_VARIABLE revision_commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT revision_status EQUAL 0)
  return()
endif()
set(DOWNLOADER_REVISION ${revision_commit})
execute_process(COMMAND ${GIT_EXECUTABLE} diff --quiet HEAD --
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} RESULT_VARIABLE revision_changed ERROR_QUIET)
if(NOT revision_changed EQUAL 0)
  string(APPEND DOWNLOADER_REVISION -modified)
endif()
# A commit or a checkout writes to HEAD's log: configure again then, so that
# the revision recorded follows.
execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path logs/HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE revision_log
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(revision_log)
  get_filename_component(revision_log "${revision_log}" ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
  if(EXISTS "${revision_log}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${revision_log}")
  endif()
endif()
