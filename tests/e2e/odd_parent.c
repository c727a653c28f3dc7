/* A parent that starts a Windows program with standard handles that are not
   what they claim, as careless parents do:

       odd_parent.exe IN OUT ERR PROGRAM

   IN, OUT and ERR say what the program gets as its standard input, output
   and error:
       own      this parent's own handle of that stream, inherited
       none     no handle (zero)
       nothing  a value that names no handle in the program, as one does
                that a parent passes without making it inheritable
       event    an inherited handle that is no stream at all, an event
       section  an inherited handle of a section of memory, no stream either
       deaf     an inherited pipe whose reader has gone
       folder   an inherited handle of the current folder, as the system
                opens one for every process
       next     a value that names no handle in the program when it starts,
                but the one its next handle takes (the lowest free one)
       same     (ERR only) the very handle given as OUT

   Windows hands such values to the new process unchecked. Wine checks them
   while the process starts and drops those that lead to no stream, so this
   parent starts the program as a debugger and, at its entry point, before
   any code of the program's own has run, writes the three values into its
   process parameters again, where the program finds its standard handles.
   Then it lets the program run on its own.

   Wine shows the root of the Linux file system as drive Z, so a PROGRAM
   path beginning with "/" is taken there. This parent ends with the
   program's exit code, or with 120 when it cannot start it as asked. */
#include <windows.h>
#include <winternl.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

/* Far above any handle a fresh process has open. */
#define NAMES_NOTHING ((HANDLE)(ULONG_PTR)0x7ff0)
/* Stands for "next" until the program's lowest free handle value is known. */
#define NEXT_FREE ((HANDLE)(ULONG_PTR)0x7ff4)

/* Where the standard handles lie in the process parameters of a 64-bit
   process, and where the parameters' address lies in its PEB. */
#define PEB_PROCESS_PARAMETERS 0x20
#define PARAMETERS_STANDARD_INPUT 0x20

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
  } else if (wcscmp(how, L"section") == 0) {
    *handle = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherited, PAGE_READWRITE, 0, 4096, NULL);
    if (*handle == NULL) return FALSE;
  } else if (wcscmp(how, L"deaf") == 0) {
    HANDLE reader = NULL;
    if (!CreatePipe(&reader, handle, &inherited, 0)) return FALSE;
    CloseHandle(reader);
  } else if (wcscmp(how, L"next") == 0) {
    *handle = NEXT_FREE;
  } else if (wcscmp(how, L"folder") == 0) {
    *handle = CreateFileW(L".", FILE_TRAVERSE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &inherited, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (*handle == INVALID_HANDLE_VALUE) return FALSE;
  } else if (wcscmp(how, L"same") == 0 && stream == STD_ERROR_HANDLE) {
    *handle = out;
  } else {
    return FALSE;
  }
  return TRUE;
}

/* The lowest handle value that names nothing in `process`: the value that
   the next handle it opens takes. */
static HANDLE lowestFree(HANDLE process) {
  ULONG_PTR value;
  for (value = 4; value < 0x10000; value += 4) {
    HANDLE copy = NULL;
    if (DuplicateHandle(process, (HANDLE)value, GetCurrentProcess(), &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
      CloseHandle(copy);
    } else if (GetLastError() == ERROR_INVALID_HANDLE) {
      break;
    }
  }
  return (HANDLE)value;
}

/* Writes the three handles into the process parameters of `process`. */
static BOOL handOver(HANDLE process, const STARTUPINFOW* info) {
  PROCESS_BASIC_INFORMATION basic;
  char* parameters = NULL;
  HANDLE handles[3] = {info->hStdInput, info->hStdOutput, info->hStdError};
  int i;
  for (i = 0; i < 3; ++i) {
    if (handles[i] == NEXT_FREE) handles[i] = lowestFree(process);
  }
  if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, NULL) != 0) {
    return FALSE;
  }
  return ReadProcessMemory(process, (char*)basic.PebBaseAddress + PEB_PROCESS_PARAMETERS, &parameters,
                           sizeof parameters, NULL) &&
         WriteProcessMemory(process, parameters + PARAMETERS_STANDARD_INPUT, handles, sizeof handles,
                            NULL);
}

/* Runs the program up to its entry point, hands the handles over there and
   stops debugging it. */
static BOOL handOverAtEntry(const PROCESS_INFORMATION* created, const STARTUPINFOW* info) {
  unsigned char* entry = NULL;
  unsigned char original = 0;
  const unsigned char breakpoint = 0xcc;
  for (;;) {
    DEBUG_EVENT event;
    DWORD how = DBG_CONTINUE;
    if (!WaitForDebugEvent(&event, INFINITE)) return FALSE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        if (event.u.CreateProcessInfo.hFile) CloseHandle(event.u.CreateProcessInfo.hFile);
        entry = (unsigned char*)(ULONG_PTR)event.u.CreateProcessInfo.lpStartAddress;
        if (!ReadProcessMemory(created->hProcess, entry, &original, 1, NULL) ||
            !WriteProcessMemory(created->hProcess, entry, &breakpoint, 1, NULL)) {
          return FALSE;
        }
        FlushInstructionCache(created->hProcess, entry, 1);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (event.u.LoadDll.hFile) CloseHandle(event.u.LoadDll.hFile);
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        return FALSE;
      case EXCEPTION_DEBUG_EVENT: {
        EXCEPTION_RECORD* record = &event.u.Exception.ExceptionRecord;
        if (record->ExceptionCode != EXCEPTION_BREAKPOINT) {
          how = DBG_EXCEPTION_NOT_HANDLED;
        } else if (record->ExceptionAddress == entry && entry != NULL) {
          CONTEXT context;
          memset(&context, 0, sizeof context);
          context.ContextFlags = CONTEXT_CONTROL;
          if (!WriteProcessMemory(created->hProcess, entry, &original, 1, NULL) ||
              !GetThreadContext(created->hThread, &context)) {
            return FALSE;
          }
          FlushInstructionCache(created->hProcess, entry, 1);
          context.Rip = (DWORD64)entry;  /* run the instruction the breakpoint stood on */
          if (!SetThreadContext(created->hThread, &context) || !handOver(created->hProcess, info)) {
            return FALSE;
          }
          DebugSetProcessKillOnExit(FALSE);
          return ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE) &&
                 DebugActiveProcessStop(created->dwProcessId);
        }
        break;
      }
      default:
        break;
    }
    if (!ContinueDebugEvent(event.dwProcessId, event.dwThreadId, how)) return FALSE;
  }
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
    fwprintf(stderr, L"usage: odd_parent IN OUT ERR PROGRAM (own, none, nothing, event, section, deaf, folder, next, same)\n");
    return 120;
  }
  if (_snwprintf(path, MAX_PATH, argv[4][0] == L'/' ? L"Z:%ls" : L"%ls", argv[4]) < 0) return 120;
  path[MAX_PATH - 1] = L'\0';
  for (wchar_t* at = path; *at; ++at) {
    if (*at == L'/') *at = L'\\';
  }
  _snwprintf(line, MAX_PATH + 2, L"\"%ls\"", path);
  line[MAX_PATH + 1] = L'\0';
  if (!CreateProcessW(path, line, NULL, NULL, TRUE, DEBUG_ONLY_THIS_PROCESS, NULL, NULL, &info,
                      &created)) {
    fwprintf(stderr, L"odd_parent: cannot start %ls: error %lu\n", path, GetLastError());
    return 120;
  }
  if (!handOverAtEntry(&created, &info)) {
    fwprintf(stderr, L"odd_parent: cannot hand the handles over: error %lu\n", GetLastError());
    TerminateProcess(created.hProcess, 120);
    return 120;
  }
  WaitForSingleObject(created.hProcess, INFINITE);
  GetExitCodeProcess(created.hProcess, &code);
  return (int)code;
}
