/* A stand-in for eventcreate.exe, which Wine lacks, for the nightly.cmd
   cases: it appends its arguments, as CommandLineToArgvW reads them and in
   UTF-8, one a line, and then a line "end", to the file that
   EVENTCREATE_STAND_IN_RECORD names, and ends with the status that
   EVENTCREATE_STAND_IN_EXIT holds (0 without it), as eventcreate ends with
   1 where it may not write the entry. It prints nothing. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>
#include <shellapi.h>

int main(void) {
  const char *record = getenv("EVENTCREATE_STAND_IN_RECORD");
  const char *status = getenv("EVENTCREATE_STAND_IN_EXIT");
  int count = 0;
  wchar_t **args = CommandLineToArgvW(GetCommandLineW(), &count);
  FILE *out = record != NULL ? fopen(record, "ab") : NULL;
  if (out != NULL && args != NULL) {
    for (int i = 1; i < count; ++i) {
      char text[8192];
      int length = WideCharToMultiByte(CP_UTF8, 0, args[i], -1, text, sizeof text, NULL, NULL);
      fprintf(out, "%s\n", length > 0 ? text : "?");
    }
    fputs("end\n", out);
    fclose(out);
  }
  LocalFree(args);
  return status != NULL ? atoi(status) : 0;
}
