@echo off
rem Runs downloader.exe (from this file's folder) once, for a Task Scheduler
rem task: its standard output and error go to a log file of this run's own,
rem logs\downloader-YYYY-MM-DD_HHMMSS.log beside this file, and the status
rem counts failed copies. README.txt ("Running it nightly") says how to set
rem the task up.
rem
rem Once it holds the lock and its log is made, it reads settings.cmd beside
rem this file, when there is one (see settings.example.cmd):
rem   CRANE_FOLDER  the folder that holds crane.exe: the run starts there.
rem                 Without it the run starts where the task starts it
rem                 ("Start in"), since the program starts .\crane.exe from
rem                 the folder it is started in.
rem   LOG_DAYS      logs older than this many days are deleted (default 60;
rem                 0 keeps every log)
rem   and what the programs should see, such as HTTPS_PROXY and NO_PROXY.
rem Double quotes around the whole value (set CRANE_FOLDER="C:\mirror") are
rem taken off CRANE_FOLDER, LOG_DAYS, HTTPS_PROXY, HTTP_PROXY and NO_PROXY.
rem
rem Ends with:
rem   0   the program's status 0, and no line of this run's log begins
rem       with "Failed to export "
rem   1   the program's status 0, but a copy failed: its log holds such a
rem       line, which the program's own status does not count
rem   2   the list could not be had: the program's own status, which comes
rem       through as any other does (a crash's, for example)
rem   3   there is no downloader.exe beside this file, or CRANE_FOLDER
rem       names no folder, a network path, or one the run cannot change to
rem   5   the log folder cannot be made or written: no log, a line on
rem       standard error
rem   13  settings.cmd cannot be used: it ends the command shell (exit),
rem       or LOG_DAYS is not a whole number
rem   32  another run is still going (it holds logs\nightly.lock): no log,
rem       a line on standard error
setlocal EnableExtensions DisableDelayedExpansion

set "CRANE_FOLDER="
set "LOG_DAYS="
set "nightly_folder=%~dp0"
set "nightly_logs=%~dp0logs"
set "nightly_status="
if not exist "%nightly_logs%\" mkdir "%nightly_logs%" 2>nul

rem The lock: the lock file is open for writing while the run lasts, which
rem keeps a second run from opening it; Windows closes it however the run
rem ends. It holds the name of the run's log.
call :locked >"%nightly_logs%\nightly.lock"
if defined nightly_status exit /b %nightly_status%

rem The lock file could not be opened: another run holds it, unless
rem nothing can be written here at all.
type nul >"%nightly_logs%\nightly.probe"
if not exist "%nightly_logs%\nightly.probe" goto unwritable
del "%nightly_logs%\nightly.probe" 2>nul
>&2 echo nightly.cmd: another run is still going: it holds "%nightly_logs%\nightly.lock"
exit /b 32

:unwritable
>&2 echo nightly.cmd: cannot write the log folder "%nightly_logs%"
exit /b 5


rem ---------------------------------------------------------------------------
rem The run, while it holds the lock. Its standard output is the lock file.
:locked
set "nightly_status=5"
call :date_stamp
call :log_name
echo log: "%nightly_log%"
type nul >>"%nightly_log%"
if not exist "%nightly_log%" goto unwritable

rem settings.cmd is called from its own folder by its name alone, which no
rem character of the folder's name can break. It runs first in a command
rem shell of its own, which says when it returned: an "exit" in it ends
rem that shell, where here it would end the run unseen. Only then is it
rem read here.
if not exist "%nightly_folder%settings.cmd" goto settings_read
pushd "%nightly_folder%"
set "nightly_returned="
for /f "delims=" %%r in ('call .\settings.cmd ^>nul 2^>^&1 ^& echo settings.cmd returned') do if "%%r"=="settings.cmd returned" set "nightly_returned=1"
if not defined nightly_returned goto settings_exit
call :read_settings
popd
:settings_read
rem Variables of these names would stand for the status of the last
rem program and the working folder, which are read below.
set "ERRORLEVEL="
set "CD="
for %%v in (CRANE_FOLDER LOG_DAYS HTTPS_PROXY HTTP_PROXY NO_PROXY) do call :unquote %%v
if not defined LOG_DAYS set "LOG_DAYS=60"

set "nightly_days=%LOG_DAYS%"
call :whole_number nightly_days
if not defined nightly_days goto bad_log_days
if not exist "%nightly_folder%downloader.exe" goto no_program
if not defined CRANE_FOLDER goto checked
if "%CRANE_FOLDER:~0,2%"=="\\" goto network_crane_folder
if "%CRANE_FOLDER:~0,2%"=="//" goto network_crane_folder
if not exist "%CRANE_FOLDER%\" goto no_crane_folder
:checked
call :delete_old_logs
if not defined CRANE_FOLDER goto start
rem A cd that fails sets the status, but Wine's leaves it at 0 for a path
rem too long to be a working folder: a working folder that stayed as it
rem was, though CRANE_FOLDER names another, shows that too. The folders are
rem compared by their full paths in short names, one spelling of each.
for %%q in ("%CD%\.") do set "nightly_before=%%~fsq"
for %%q in ("%CRANE_FOLDER%\.") do set "nightly_target=%%~fsq"
call :status_zero
cd /d "%CRANE_FOLDER%" 2>nul
if errorlevel 1 goto crane_folder_not_entered
for %%q in ("%CD%\.") do set "nightly_after=%%~fsq"
if /i "%nightly_after%"=="%nightly_before%" if /i not "%nightly_target%"=="%nightly_before%" goto crane_folder_not_entered

:start
>>"%nightly_log%" echo nightly.cmd: starting downloader.exe in "%CD%"
"%nightly_folder%downloader.exe" >>"%nightly_log%" 2>&1
set "nightly_status=%errorlevel%"
if "%nightly_status%"=="0" call :count_failures
>>"%nightly_log%" echo nightly.cmd: ending with status %nightly_status%
exit /b %nightly_status%

rem Reads settings.cmd, from its own folder, output and all into the log.
rem Nothing may follow the call: Wine's command shell leaves this routine
rem as soon as settings.cmd ends.
:read_settings
call .\settings.cmd >>"%nightly_log%" 2>&1
goto :eof

:settings_exit
popd
set "nightly_status=13"
call :stopped settings.cmd ends the command shell with "exit" and would end this run too: write "exit /b" there or take it out
exit /b %nightly_status%

:bad_log_days
set "nightly_status=13"
call :stopped LOG_DAYS is not a whole number of days: "%LOG_DAYS%"
exit /b %nightly_status%

:no_program
set "nightly_status=3"
call :stopped no downloader.exe in "%nightly_folder%"
exit /b %nightly_status%

:no_crane_folder
set "nightly_status=3"
call :stopped CRANE_FOLDER names no folder: "%CRANE_FOLDER%"
exit /b %nightly_status%

:network_crane_folder
set "nightly_status=3"
call :stopped CRANE_FOLDER is a network path and a command shell cannot start programs in one: "%CRANE_FOLDER%"
exit /b %nightly_status%

:crane_folder_not_entered
set "nightly_status=3"
call :stopped cannot change to the folder CRANE_FOLDER names: "%CRANE_FOLDER%"
exit /b %nightly_status%

rem Makes the status of the last command 0: Wine's cd, for one, sets it
rem when it fails but leaves it as it was when it succeeds.
:status_zero
exit /b 0

rem Says why the run stops, in its log and on standard error.
:stopped
>>"%nightly_log%" echo nightly.cmd: %*
>>"%nightly_log%" echo nightly.cmd: ending with status %nightly_status%
>&2 echo nightly.cmd: %*
goto :eof


rem ---------------------------------------------------------------------------
rem nightly_stamp: the date and time as YYYY-MM-DD_HHMMSS, whatever the
rem system's date format and calendar: PowerShell's, in the invariant
rem culture, else WMI's; or nothing, when neither gives one.
:date_stamp
set "nightly_stamp="
for /f "usebackq delims=" %%s in (`%SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe -NoProfile -NonInteractive -Command "[DateTime]::Now.ToString('yyyy-MM-dd_HHmmss', [Globalization.CultureInfo]::InvariantCulture)" 2^>nul`) do set "nightly_stamp=%%s"
call :check_stamp
if defined nightly_stamp goto :eof
set "nightly_now="
for /f "skip=1 delims=." %%s in ('%SystemRoot%\System32\wbem\wmic.exe os get localdatetime 2^>nul') do if not defined nightly_now set "nightly_now=%%s"
if defined nightly_now set "nightly_stamp=%nightly_now:~0,4%-%nightly_now:~4,2%-%nightly_now:~6,2%_%nightly_now:~8,6%"
call :check_stamp
goto :eof

rem Keeps nightly_stamp only when it reads YYYY-MM-DD_HHMMSS. Whatever a
rem date command printed is looked at with its double quotes made x, so
rem that no character of it stands outside quotes and can break a command,
rem and with # after it, so that no part looked at lies beyond its end.
:check_stamp
if not defined nightly_stamp goto :eof
set "nightly_check=%nightly_stamp:"=x%"
for /f "delims=0123456789-_" %%x in ("%nightly_check%") do goto bad_stamp
set "nightly_check=%nightly_check%##################"
if not "%nightly_check:~4,1%%nightly_check:~7,1%%nightly_check:~10,1%%nightly_check:~17,1%"=="--_#" goto bad_stamp
for /f "delims=0123456789" %%x in ("%nightly_check:~0,4%%nightly_check:~5,2%%nightly_check:~8,2%%nightly_check:~11,6%") do goto bad_stamp
goto :eof
:bad_stamp
set "nightly_stamp="
goto :eof


rem ---------------------------------------------------------------------------
rem nightly_log: a log file that does not exist yet (nightly_log_name: its
rem name alone, without its folder), named after the date
rem and time (-2, -3 and so on added for a second run in the same second),
rem or, without a date, downloader-undated-N.log, N one more than that of
rem the newest such log.
:log_name
if not defined nightly_stamp goto undated_log_name
set "nightly_base=downloader-%nightly_stamp%"
set "nightly_number=1"
set "nightly_log_name=%nightly_base%.log"
:next_free_name
set "nightly_log=%nightly_logs%\%nightly_log_name%"
if not exist "%nightly_log%" goto :eof
set /a nightly_number+=1
set "nightly_log_name=%nightly_base%-%nightly_number%.log"
goto next_free_name

:undated_log_name
set "nightly_base=downloader-undated"
set "nightly_number=0"
for /f "delims=" %%f in ('dir /b /a-d "%nightly_logs%\downloader-undated-*.log" 2^>nul') do call :newest_undated "%%f"
set /a nightly_number+=1
set "nightly_log_name=%nightly_base%-%nightly_number%.log"
goto next_free_name

:newest_undated
call :undated_number %1
if not defined nightly_n goto :eof
if %nightly_n% GTR %nightly_number% set "nightly_number=%nightly_n%"
goto :eof

rem nightly_n: N of the log named %1 (downloader-undated-N.log), or nothing
rem when N is no whole number.
:undated_number
set "nightly_n=%~n1"
set "nightly_n=%nightly_n:~19%"
call :whole_number nightly_n
goto :eof


rem ---------------------------------------------------------------------------
rem Deletes the dated logs whose date lies more than nightly_days days before
rem today's; without a date, the undated logs but the newest nightly_days.
:delete_old_logs
if "%nightly_days%"=="0" goto :eof
if not defined nightly_stamp goto delete_old_undated_logs
call :day_number %nightly_stamp:~0,4% %nightly_stamp:~5,2% %nightly_stamp:~8,2%
set "nightly_today=%nightly_day%"
for /f "delims=" %%f in ('dir /b /a-d "%nightly_logs%\downloader-????-??-??_*.log" 2^>nul') do call :delete_if_old "%%f"
goto :eof

:delete_if_old
set "nightly_name=%~1"
set "nightly_date=%nightly_name:~11,4%%nightly_name:~16,2%%nightly_name:~19,2%"
for /f "delims=0123456789" %%x in ("%nightly_date%") do goto :eof
call :day_number %nightly_date:~0,4% %nightly_date:~4,2% %nightly_date:~6,2%
set /a nightly_age=nightly_today-nightly_day
if %nightly_age% GTR %nightly_days% del "%nightly_logs%\%nightly_name%" 2>nul
goto :eof

:delete_old_undated_logs
set /a nightly_oldest=nightly_number-nightly_days
for /f "delims=" %%f in ('dir /b /a-d "%nightly_logs%\downloader-undated-*.log" 2^>nul') do call :delete_if_superseded "%%f"
goto :eof

:delete_if_superseded
call :undated_number %1
if not defined nightly_n goto :eof
if %nightly_n% LEQ %nightly_oldest% del "%nightly_logs%\%~1" 2>nul
goto :eof

rem nightly_day: the day number of the date %1-%2-%3 (year, month, day,
rem digits with leading zeros), counted as the Julian day is.
:day_number
set /a "nightly_y=1%1-10000, nightly_m=1%2-100, nightly_d=1%3-100"
set /a "nightly_a=(14-nightly_m)/12"
set /a "nightly_y=nightly_y+4800-nightly_a, nightly_m=nightly_m+12*nightly_a-3"
set /a "nightly_day=nightly_d+(153*nightly_m+2)/5+365*nightly_y+nightly_y/4-nightly_y/100+nightly_y/400-32045"
goto :eof

rem Keeps the variable named %1 only when it holds a whole number of at
rem most six digits, and writes it without leading zeros. Its value is
rem looked at with its double quotes made x, as in :check_stamp.
:whole_number
if not defined %1 goto not_a_number
call set "nightly_value=%%%1:"=x%%"
for /f "delims=0123456789" %%x in ("%nightly_value%") do goto not_a_number
set "nightly_check=%nightly_value%#######"
if not "%nightly_check:~6,1%"=="#" goto not_a_number
:strip_zero
if not "%nightly_value:~1%"=="" if "%nightly_value:~0,1%"=="0" (
  set "nightly_value=%nightly_value:~1%"
  goto strip_zero
)
set "%1=%nightly_value%"
goto :eof
:not_a_number
set "%1="
goto :eof

rem Takes the double quotes off the variable named %1 when they stand around
rem its whole value and nowhere else: the value without its quotes, and
rem with them made x and its first and last character left off, are then
rem the same. Neither holds a quote, so either can be compared safely.
:unquote
if not defined %1 goto :eof
call set "nightly_bare=%%%1:"=%%"
call set "nightly_check=%%%1:"=x%%"
set "nightly_check=%nightly_check:~1,-1%"
if "%nightly_check%"=="%nightly_bare%" set "%1=%nightly_bare%"
goto :eof


rem ---------------------------------------------------------------------------
rem Status 1 when a line of this run's log begins with "Failed to export "
rem (blanks before it aside): the program's line for a failed copy. The
rem system's own find.exe picks the lines that hold the words, whatever else
rem lies along PATH or in the working folder; the first three words of each
rem are then compared as for /f splits them, which leaves no character of
rem the line where it could break a command. That comparison needs delayed
rem expansion, which would take any "!" out of a path: the log is named
rem by its name alone, from its folder.
:count_failures
pushd "%nightly_logs%"
setlocal EnableDelayedExpansion
set "nightly_failed="
for /f "tokens=1-3" %%a in ('%SystemRoot%\System32\find.exe "Failed to export " ^< "%nightly_log_name%"') do (
  set "nightly_words=%%a %%b %%c"
  if "!nightly_words!"=="Failed to export" set "nightly_failed=1"
)
endlocal & if "%nightly_failed%"=="1" set "nightly_status=1"
popd
goto :eof
