@echo off
rem Runs downloader.exe (from this file's folder) once, for a Task Scheduler
rem task, with its standard output and error in a new dated log file:
rem logs\downloader-YYYY-MM-DD_HHMMSS.log beside this file.
rem
rem The task's "Start in" folder must be the folder that holds crane.exe: the
rem program starts .\crane.exe from the folder it is started in.
rem
rem Ends with the program's exit status (2: the list could not be had), or
rem with 1 when the program ended with 0 but a copy failed: the log then holds
rem a "Failed to export" line, which the program's own status does not count.
setlocal

set "logs=%~dp0logs"
if not exist "%logs%\" mkdir "%logs%"

rem The date and time in one form whatever the system's date format:
rem PowerShell's, else WMI's, whichever the system has.
set "stamp="
for /f "usebackq delims=" %%s in (`powershell -NoProfile -NonInteractive -Command "Get-Date -Format yyyy-MM-dd_HHmmss" 2^>nul`) do set "stamp=%%s"
if defined stamp goto dated
set "now="
for /f "skip=1 delims=." %%s in ('wmic os get localdatetime 2^>nul') do if not defined now set "now=%%s"
if defined now set "stamp=%now:~0,4%-%now:~4,2%-%now:~6,2%_%now:~8,6%"
if not defined stamp set "stamp=undated"
:dated
set "log=%logs%\downloader-%stamp%.log"

>>"%log%" echo nightly.cmd: starting downloader.exe in "%CD%"
"%~dp0downloader.exe" >>"%log%" 2>&1
set "status=%errorlevel%"
if not "%status%"=="0" exit /b %status%

find "Failed to export " "%log%" >nul
if not errorlevel 1 exit /b 1
exit /b 0
