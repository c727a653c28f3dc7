# Fails unless every DLL that BINARY imports ships with Windows: a static
# build must not need a MinGW runtime or library DLL beside the program.
#   cmake -DOBJDUMP=... -DBINARY=... -P check-imports.cmake
cmake_minimum_required(VERSION 3.20)

set(windows_dlls
  advapi32.dll bcrypt.dll crypt32.dll gdi32.dll iphlpapi.dll kernel32.dll
  msvcrt.dll normaliz.dll ntdll.dll ole32.dll secur32.dll shell32.dll
  user32.dll userenv.dll wldap32.dll ws2_32.dll)

execute_process(COMMAND "${OBJDUMP}" -p "${BINARY}"
  OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} could not read ${BINARY}")
endif()

string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${headers}")
if(NOT lines)
  message(FATAL_ERROR "no imported DLL found in ${BINARY}: not a Windows program?")
endif()

set(foreign "")
foreach(line IN LISTS lines)
  string(REPLACE "DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" name)
  # The C runtime of newer systems comes in api-ms-win-crt-*.dll pieces.
  if(NOT name IN_LIST windows_dlls AND NOT name MATCHES "^api-ms-win-crt-[a-z0-9-]+\\.dll$")
    list(APPEND foreign "${dll}")
  endif()
endforeach()

if(foreign)
  list(JOIN foreign " " foreign)
  message(FATAL_ERROR "${BINARY} imports DLLs not shipped with Windows: ${foreign}")
endif()
string(REPLACE "DLL Name: " "" imported "${lines}")
message(STATUS "${BINARY} imports only Windows DLLs: ${imported}")
