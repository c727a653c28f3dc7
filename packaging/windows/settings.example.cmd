@echo off
rem Settings of nightly.cmd: an example. To use it, copy it to settings.cmd
rem in the same folder and take "rem " off the lines you want. nightly.cmd
rem reads settings.cmd at the start of each run; a new release brings a new
rem settings.example.cmd, never a settings.cmd, so yours stays as it is.
rem
rem settings.cmd may hold a proxy password. Let only the account the task
rem runs as and the administrators read it (README.txt says how).
rem
rem Write each line as set "NAME=value", with the quotes and no blank
rem around "=". Inside a value, write each % as %%.
rem
rem Keep this file plain ASCII, and save it in Notepad as "UTF-8" or "ANSI",
rem not "UTF-8 with BOM" or "Unicode": the command shell does not read it
rem as Notepad writes a character beyond ASCII, and nightly.cmd refuses
rem such a file (status 13). A folder whose name goes beyond ASCII is the
rem task's "Start in" instead of CRANE_FOLDER; a proxy's user or password
rem beyond ASCII is written percent-encoded in UTF-8 (%%C3%%9C).
rem
rem nightly.cmd calls settings.cmd from its own folder, and then goes on
rem with what it set. So settings.cmd must not use setlocal, which would
rem take its settings away again when it ends, nor exit, which would end
rem the run too (nightly.cmd then stops with status 13; exit /b is fine),
rem nor cd, which is undone: CRANE_FOLDER names the folder a run starts in.

rem The folder that holds crane.exe: each run starts there. Without it, a
rem run starts in the task's "Start in" folder, and a task made by schtasks
rem has none.
rem set "CRANE_FOLDER=C:\mirror"

rem The proxy for the list, and for crane.exe, which sees the same
rem variables; the registry is reached directly. Only these programs see
rem them, not the rest of the system.
rem set "HTTPS_PROXY=http://proxy.example:8080"
rem set "HTTPS_PROXY=http://user:pa%%40ss@proxy.example:8080"
rem set "NO_PROXY=192.168.10.10"

rem Logs older than this many days are deleted at the start of a run (60
rem unless set here; 0 keeps every log).
rem set "LOG_DAYS=60"
