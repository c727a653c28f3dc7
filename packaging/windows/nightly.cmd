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
rem settings.cmd must be plain ASCII: the command shell reads it in the
rem console's code page, never as UTF-8, so any other character would be
rem misread (README.txt, "Settings", says what to write instead).
rem
rem Ends with:
rem   0    the program's status 0, and no line of this run's log holds a
rem        failure line of the program (see :count_failures)
rem   2    the list could not be had: the program's own status
rem   5    the log folder cannot be made or written: no log, a line on
rem        standard error
rem   10   the program's status 0, but a copy failed: its log holds a
rem        failure line, which the program's own status does not count
rem   13   settings.cmd cannot be used: it holds a character beyond ASCII,
rem        it ends the command shell (exit), LOG_DAYS is not a whole number,
rem        or CRANE_FOLDER names no folder, a network path, or one the run
rem        cannot change to
rem   32   another run is still going (it holds logs\nightly.lock): no log,
rem        a line on standard error that names that run's log
rem   126  there is no downloader.exe beside this file
rem   any other status is the program's own, passed on: the log and standard
rem        error name it as such, with its hexadecimal form (1 when it was
rem        ended from outside, 3 for abort(), 0xC0000005 and the like for a
rem        crash). None of nightly.cmd's own statuses above is one that the
rem        program or the system ends it with.
rem
rem A run that does not end with 0 writes one entry to the Application event
rem log, source "downloader", with the status as its event ID (1000 for a
rem status beyond 1 to 1000); a run that cannot write it ends all the same.
setlocal EnableExtensions DisableDelayedExpansion

set "CRANE_FOLDER="
set "LOG_DAYS="
set "nightly_folder=%~dp0"
set "nightly_logs=%~dp0logs"
set "nightly_log="
set "nightly_status="
set "nightly_hex_digits=0123456789ABCDEF"
if not exist "%nightly_logs%\" mkdir "%nightly_logs%" 2>nul

rem The lock: the lock file is open for writing while the run lasts, which
rem keeps a second run from opening it; Windows closes it however the run
rem ends. It holds the name of the run's log. downloader.exe inherits it:
rem a downloader.exe that outlives the command shell of its run (a task
rem ended with "End") holds the lock until it ends.
call :locked >"%nightly_logs%\nightly.lock"
if defined nightly_status exit /b %nightly_status%

rem The lock file could not be opened: another run holds it, unless
rem nothing can be written here at all.
type nul >"%nightly_logs%\nightly.probe"
if not exist "%nightly_logs%\nightly.probe" goto unwritable
del "%nightly_logs%\nightly.probe" 2>nul
rem The run that holds it wrote the newest log: a refused run writes none.
set "nightly_status=32"
set "nightly_holder="
for /f "delims=" %%f in ('dir /b /a-d /o-d "%nightly_logs%\downloader-*.log" 2^>nul') do if not defined nightly_holder set "nightly_holder=%%f"
set nightly_reason=another run is still going: it holds "%nightly_logs%\nightly.lock" (its log: "%nightly_logs%\%nightly_holder%"); should it hang, end it with: taskkill /im downloader.exe /t /f
call :refused
exit /b %nightly_status%

:unwritable
set "nightly_status=5"
set nightly_reason=cannot write the log folder "%nightly_logs%"
call :refused
exit /b %nightly_status%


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
rem character of the folder's name can break. It must be plain ASCII. It
rem runs first in a command shell of its own, which says when it returned:
rem an "exit" in it ends that shell, where here it would end the run unseen.
rem Only then is it read here.
if not exist "%nightly_folder%settings.cmd" goto settings_read
rem The folder to come back to, whatever settings.cmd does with the
rem folder stack (a pushd of its own, say).
for %%q in (.) do set "nightly_start_in=%%~fq"
pushd "%nightly_folder%"
call :ascii_only
if defined nightly_beyond goto settings_beyond_ascii
set "nightly_returned="
for /f "delims=" %%r in ('call .\settings.cmd ^>nul 2^>^&1 ^& echo settings.cmd returned') do if "%%r"=="settings.cmd returned" set "nightly_returned=1"
if not defined nightly_returned goto settings_exit
call :read_settings
cd /d "%nightly_start_in%"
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
rem A log that could not take all of the program's output (a full disk)
rem may have lost its failure lines: a line written after it must be there.
>>"%nightly_log%" echo nightly.cmd: downloader.exe ended with status %nightly_status%
pushd "%nightly_logs%"
%SystemRoot%\System32\find.exe "nightly.cmd: downloader.exe ended with status %nightly_status%" <"%nightly_log_name%" >nul 2>&1
set "nightly_written=%errorlevel%"
popd
if not "%nightly_written%"=="0" goto log_not_written
if "%nightly_status%"=="0" goto judge_copies
if "%nightly_status%"=="2" goto list_not_had
rem Any other status is not one of the program's own: it was ended from
rem outside, stopped itself with abort(), or crashed.
call :hex_of %nightly_status%
set nightly_reason=downloader.exe itself ended with status %nightly_status% (%nightly_hex%), which is none of its statuses 0 and 2: README.txt, "Last Run Result", says what it means
call :stopped
exit /b %nightly_status%

:judge_copies
call :count_failures
if not defined nightly_failed goto ended
set "nightly_status=10"
set nightly_reason=a copy failed: the log holds a "Failed to export" line for it
call :alert
goto ended

:list_not_had
set nightly_reason=the list could not be had: the log's "panic:" line says why
call :alert
:ended
>>"%nightly_log%" echo nightly.cmd: ending with status %nightly_status%
exit /b %nightly_status%

rem Reads settings.cmd, from its own folder, output and all into the log.
rem Nothing may follow the call: Wine's command shell leaves this routine
rem as soon as settings.cmd ends.
:read_settings
call .\settings.cmd >>"%nightly_log%" 2>&1
goto :eof

:settings_beyond_ascii
popd
set "nightly_status=13"
set nightly_reason=settings.cmd holds a character beyond ASCII, which the command shell would misread: keep it to ASCII and save it as "ANSI" or "UTF-8", not "UTF-8 with BOM" or "Unicode" (README.txt, "Settings", says how to name a folder beyond ASCII)
call :stopped
exit /b %nightly_status%

:settings_exit
popd
set "nightly_status=13"
set nightly_reason=settings.cmd ends the command shell with "exit" and would end this run too: write "exit /b" there or take it out
call :stopped
exit /b %nightly_status%

:log_not_written
set "nightly_status=5"
set nightly_reason=the log could not take all of the program's output (a full disk?), so a failed copy may not show in it: "%nightly_log%"
call :stopped
exit /b %nightly_status%

:bad_log_days
set "nightly_status=13"
set nightly_reason=LOG_DAYS is not a whole number of days: "%LOG_DAYS%"
call :stopped
exit /b %nightly_status%

:no_program
set "nightly_status=126"
set nightly_reason=no downloader.exe in "%nightly_folder%"
call :stopped
exit /b %nightly_status%

:no_crane_folder
set "nightly_status=13"
set nightly_reason=CRANE_FOLDER names no folder: "%CRANE_FOLDER%"
call :stopped
exit /b %nightly_status%

:network_crane_folder
set "nightly_status=13"
set nightly_reason=CRANE_FOLDER is a network path and a command shell cannot start programs in one: "%CRANE_FOLDER%"
call :stopped
exit /b %nightly_status%

:crane_folder_not_entered
set "nightly_status=13"
set nightly_reason=cannot change to the folder CRANE_FOLDER names: "%CRANE_FOLDER%"
call :stopped
exit /b %nightly_status%

rem Makes the status of the last command 0: Wine's cd, for one, sets it
rem when it fails but leaves it as it was when it succeeds.
:status_zero
exit /b 0

rem Says why the run stops, nightly_reason, in its log and on standard
rem error, and in the event log. nightly_reason is set without quotes around
rem the whole, so that the quotes around each path or value in it keep its
rem characters from the command shell, here as where it is set.
:stopped
>>"%nightly_log%" echo nightly.cmd: %nightly_reason%
>&2 echo nightly.cmd: %nightly_reason%
call :alert
>>"%nightly_log%" echo nightly.cmd: ending with status %nightly_status%
goto :eof

rem Says why the run stops before it has a log, nightly_reason: on standard
rem error and in the event log.
:refused
>&2 echo nightly.cmd: %nightly_reason%
call :alert
goto :eof


rem ---------------------------------------------------------------------------
rem One entry in the Application event log for a run that does not end with
rem 0, from the source "downloader" that an administrator registers once
rem (README.txt, "Alerts"): the status as its event ID where it lies within
rem the IDs eventcreate takes (1 to 1000), else 1000; the status, what
rem nightly_reason says, and the log in its text. The text is one argument
rem of eventcreate: its double quotes are made single ones, and it ends
rem with a full stop, never with a backslash that would take the closing
rem quote in. When eventcreate fails, a line of the log says so, and the
rem run ends with its status all the same.
:alert
set "nightly_event_text=%nightly_reason:"='%"
call :hex_of %nightly_status%
set "nightly_event_id=1000"
if %nightly_status% GEQ 1 if %nightly_status% LEQ 1000 set "nightly_event_id=%nightly_status%"
set "nightly_event_log=none"
if defined nightly_log if exist "%nightly_log%" set "nightly_event_log=%nightly_log%"
set "nightly_event_out=nul"
if not "%nightly_event_log%"=="none" set "nightly_event_out=%nightly_event_log%"
set "nightly_event_status=no eventcreate.exe"
if not exist "%SystemRoot%\System32\eventcreate.exe" goto no_event
"%SystemRoot%\System32\eventcreate.exe" /l application /so downloader /t error /id %nightly_event_id% /d "nightly.cmd ended with status %nightly_status% (%nightly_hex%): %nightly_event_text%. Log: %nightly_event_log%." >nul 2>&1
if errorlevel 0 if not errorlevel 1 goto :eof
set "nightly_event_status=eventcreate ended with status %errorlevel%"
:no_event
>>"%nightly_event_out%" echo nightly.cmd: no entry in the Application event log (%nightly_event_status%): register its source "downloader" as README.txt, "Alerts", shows
goto :eof

rem nightly_hex: the status %1 in hexadecimal, 0x and eight digits at most,
rem as Task Scheduler shows it (a crash's -1073741819 is 0xC0000005).
:hex_of
set /a "nightly_n=%1"
set "nightly_hex="
:hex_digit
set /a "nightly_d=nightly_n & 15, nightly_n=(nightly_n >> 4) & 0x0FFFFFFF"
call set "nightly_hex=%%nightly_hex_digits:~%nightly_d%,1%%%nightly_hex%"
if not "%nightly_n%"=="0" goto hex_digit
set "nightly_hex=0x%nightly_hex%"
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

rem nightly_n: N of the log named %1 when it is downloader-undated-N.log
rem as nightly.cmd writes it (N a whole number without leading zeros), or
rem nothing.
:undated_number
set "nightly_n="
if /i not "%~x1"==".log" goto :eof
set "nightly_name=%~n1"
if /i not "%nightly_name:~0,19%"=="downloader-undated-" goto :eof
set "nightly_n=%nightly_name:~19%"
set "nightly_written=%nightly_n%"
call :whole_number nightly_n
if not "%nightly_n%"=="%nightly_written%" set "nightly_n="
goto :eof


rem ---------------------------------------------------------------------------
rem Deletes the dated logs whose date lies more than nightly_days days before
rem today's; without a date, the undated logs but the newest nightly_days.
rem Only logs of the names nightly.cmd writes are deleted: a copy made in
rem Explorer ("... - Copy.log") or notes of a person's own are not.
:delete_old_logs
if "%nightly_days%"=="0" goto :eof
if not defined nightly_stamp goto delete_old_undated_logs
call :day_number %nightly_stamp:~0,4% %nightly_stamp:~5,2% %nightly_stamp:~8,2%
set "nightly_today=%nightly_day%"
for /f "delims=" %%f in ('dir /b /a-d "%nightly_logs%\downloader-????-??-??_*.log" 2^>nul') do call :delete_if_old "%%f"
goto :eof

rem Deletes the log named %1 when it is old and named
rem downloader-YYYY-MM-DD_HHMMSS.log or downloader-YYYY-MM-DD_HHMMSS-N.log
rem (N from 2 on, without leading zeros).
:delete_if_old
if /i not "%~x1"==".log" goto :eof
set "nightly_name=%~n1"
set "nightly_kept_stamp=%nightly_stamp%"
set "nightly_stamp=%nightly_name:~11,17%"
call :check_stamp
set "nightly_date=%nightly_stamp%"
set "nightly_stamp=%nightly_kept_stamp%"
if not defined nightly_date goto :eof
if not "%nightly_name:~0,11%"=="downloader-" goto :eof
set "nightly_suffix=%nightly_name:~28%"
if not defined nightly_suffix goto dated_log_named
if not "%nightly_suffix:~0,1%"=="-" goto :eof
set "nightly_n=%nightly_suffix:~1%"
set "nightly_written=%nightly_n%"
call :whole_number nightly_n
if not defined nightly_n goto :eof
if not "%nightly_n%"=="%nightly_written%" goto :eof
if %nightly_n% LSS 2 goto :eof
:dated_log_named
call :day_number %nightly_date:~0,4% %nightly_date:~5,2% %nightly_date:~8,2%
set /a nightly_age=nightly_today-nightly_day
if %nightly_age% GTR %nightly_days% del "%nightly_logs%\%~1" 2>nul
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
rem nightly_failed: 1 when a line of this run's log holds a failure line of
rem the program, "Failed to export <image>: <reason>". Such a line begins
rem a line of the log (blanks before it aside), unless the copy tool's last
rem output had no line end: then the failure line follows that output on
rem the same line, and since the tool ran, its reason is "exit status N"
rem (N in decimal, or 0x and hexadecimal for a crash) at the line's end. A
rem line that only mentions the words elsewhere is none, and no more is a
rem progress line ("Copying: <image> to ..."), whatever the image is called.
rem
rem The system's own find.exe picks the lines that hold the words, whatever
rem else lies along PATH or in the working folder; the log is named by its
rem name alone, from its folder. The line-comment character of "for /f" is
rem set to the control character U+0001, which begins no line of the
rem program and no text a tool writes for people: a tool's progress bar
rem ("|####  | 50%") may begin the line that the program's failure line
rem follows.
:count_failures
set "nightly_failed="
pushd "%nightly_logs%"
for /f "eol= delims=" %%l in ('%SystemRoot%\System32\find.exe "Failed to export " ^< "%nightly_log_name%"') do (
  set "nightly_line=%%l"
  call :judge_line
)
popd
goto :eof

rem Judges nightly_line, a line of the log. Its double quotes are made
rem single ones first, as nothing here looks at them, so that no character
rem of it stands outside quotes and can break a command.
:judge_line
set "nightly_line=%nightly_line:"='%"
set "nightly_start="
for /f "tokens=*" %%s in ("%nightly_line%") do set "nightly_start=%%s"
if "%nightly_start:~0,17%"=="Failed to export " goto judged_failed
if "%nightly_start:~0,9%"=="Copying: " goto :eof
rem The words of a failure line, then ": exit status " and a status alone.
set "nightly_tail=%nightly_line:*Failed to export =%"
set "nightly_found="
:judge_tail
set "nightly_next=%nightly_tail:*: exit status =%"
if "%nightly_next%"=="%nightly_tail%" goto judge_status
set "nightly_tail=%nightly_next%"
set "nightly_found=1"
goto judge_tail
:judge_status
if not defined nightly_found goto :eof
if not defined nightly_tail goto :eof
if /i not "%nightly_tail:~0,2%"=="0x" goto judge_decimal
set "nightly_tail=%nightly_tail:~2%"
if not defined nightly_tail goto :eof
for /f "delims=0123456789abcdefABCDEF" %%x in ("%nightly_tail%") do goto :eof
goto judged_failed
:judge_decimal
for /f "delims=0123456789" %%x in ("%nightly_tail%") do goto :eof
:judged_failed
set "nightly_failed=1"
goto :eof

rem nightly_beyond: 1 when settings.cmd (in the working folder) holds a
rem character beyond ASCII. Each line, its double quotes made single ones,
rem is parted at every character from ! to ~, a tab and a blank: what is
rem left is beyond ASCII. (In the list, %% stands for %.) Wine's command
rem shell reads a percent sign in the part again and fails on a line with
rem %% before a blank: that line goes unchecked there, and its complaint
rem unseen.
:ascii_only
set "nightly_beyond="
for /f "usebackq eol=| delims=" %%l in ("settings.cmd") do (
  set "nightly_line=%%l"
  call :beyond_ascii_line 2>nul
)
goto :eof
:beyond_ascii_line
set "nightly_line=%nightly_line:"='%"
for /f "delims=!#$%%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\]^_`abcdefghijklmnopqrstuvwxyz{|}~	 " %%t in ("%nightly_line%") do if not "%%t"=="" set "nightly_beyond=1"
goto :eof
