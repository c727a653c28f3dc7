/* A stand-in for powershell.exe, for the nightly.cmd cases under Wine (whose
   own PowerShell prints nothing): PowerShell as an account sees it whose
   culture counts years in the Thai solar calendar.

   With POWERSHELL_STAND_IN_NOW set to a time written YYYY-MM-DD_HHMMSS, it
   prints that time for any command, as a command that formats the time
   prints it: as it is, when the command names the invariant culture, and
   else with the year of the Thai calendar (543 more), as such an account's
   own culture writes it. Without it, it prints nothing on standard output
   and fails, as PowerShell does where a policy keeps an account from
   running it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

int main(void) {
  const char *now = getenv("POWERSHELL_STAND_IN_NOW");
  if (now == NULL || strlen(now) < 5) {
    fputs("powershell stand-in: this account may not run PowerShell\n", stderr);
    return 1;
  }
  if (strstr(GetCommandLineA(), "InvariantCulture") != NULL) {
    printf("%s\n", now);
  } else {
    printf("%d%s\n", atoi(now) + 543, now + 4);
  }
  return 0;
}
