/* A parent that starts a Windows program with standard handles that are not
   what they claim, as careless parents do:

       odd_parent.exe IN OUT ERR PROGRAM

   IN, OUT and ERR say what the program gets as its standard input, output
   and error:
       own      this parent's own handle of that stream, inherited
       none     no handle (zero)
       nothing  a value that names no handle in the program: one that a
                parent passes without making it inheritable
       event    an inherited handle that is no stream at all, an event
       deaf     an inherited pipe whose reader has gone
       same     (ERR only) the very handle given as OUT
   The program is started with handle inheritance on and the three values in
   its start-up information, which the system hands over unchecked. Wine
   shows the root of the Linux file system as drive Z, so a PROGRAM path
   beginning with "/" is taken there. This parent ends with the program's
   exit code, or with 120 when it cannot start it. */
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

/* Far above any handle a fresh process has open. */
#define NAMES_NOTHING ((HANDLE)(ULONG_PTR)0x7ff0)

static HANDLE inheritable(HANDLE handle) {
  HANDLE copy = NULL;
  if (handle == NULL || handle == INVALID_HANDLE_VALUE) return NULL;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return NULL;
  }
  return copy;
}

static BOOL chosen(const wchar_t* how, DWORD stream, HANDLE out, HANDLE* handle) {
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, NULL, TRUE};
  if (wcscmp(how, L"own") == 0) {
    *handle = inheritable(GetStdHandle(stream));
  } else if (wcscmp(how, L"none") == 0) {
    *handle = NULL;
  } else if (wcscmp(how, L"nothing") == 0) {
    *handle = NAMES_NOTHING;
  } else if (wcscmp(how, L"event") == 0) {
    *handle = CreateEventW(&inherited, TRUE, FALSE, NULL);
  } else if (wcscmp(how, L"deaf") == 0) {
    HANDLE reader = NULL;
    if (!CreatePipe(&reader, handle, &inherited, 0)) return FALSE;
    CloseHandle(reader);
  } else if (wcscmp(how, L"same") == 0 && stream == STD_ERROR_HANDLE) {
    *handle = out;
  } else {
    return FALSE;
  }
  return TRUE;
}

int wmain(int argc, wchar_t** argv) {
  STARTUPINFOW info;
  PROCESS_INFORMATION created;
  wchar_t path[MAX_PATH];
  wchar_t line[MAX_PATH + 2];
  DWORD code = 120;
  memset(&info, 0, sizeof info);
  info.cb = sizeof info;
  info.dwFlags = STARTF_USESTDHANDLES;
  if (argc != 5 || !chosen(argv[1], STD_INPUT_HANDLE, NULL, &info.hStdInput) ||
      !chosen(argv[2], STD_OUTPUT_HANDLE, NULL, &info.hStdOutput) ||
      !chosen(argv[3], STD_ERROR_HANDLE, info.hStdOutput, &info.hStdError)) {
    fwprintf(stderr, L"usage: odd_parent IN OUT ERR PROGRAM (own, none, nothing, event, deaf, same)\n");
    return 120;
  }
  if (_snwprintf(path, MAX_PATH, argv[4][0] == L'/' ? L"Z:%ls" : L"%ls", argv[4]) < 0) return 120;
  path[MAX_PATH - 1] = L'\0';
  for (wchar_t* at = path; *at; ++at) {
    if (*at == L'/') *at = L'\\';
  }
  _snwprintf(line, MAX_PATH + 2, L"\"%ls\"", path);
  line[MAX_PATH + 1] = L'\0';
  if (!CreateProcessW(path, line, NULL, NULL, TRUE, 0, NULL, NULL, &info, &created)) {
    fwprintf(stderr, L"odd_parent: cannot start %ls: error %lu\n", path, GetLastError());
    return 120;
  }
  WaitForSingleObject(created.hProcess, INFINITE);
  GetExitCodeProcess(created.hProcess, &code);
  return (int)code;
}
