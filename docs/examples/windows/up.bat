@echo off
rem Installs the update the launcher downloaded into update\: copies the
rem game's files (update\game\) over the game's folder, the launcher's
rem working folder, then removes the files this version dropped, listed
rem one a line in update\removed.txt (paths in the game's folder).
rem Running it twice does no harm. Keep this file ASCII: the command
rem interpreter reads it in the console's code page.
xcopy "update\game" "." /e /i /y /q >nul
if errorlevel 1 exit /b 1
if not exist "update\removed.txt" exit /b 0
for /f "usebackq delims=" %%f in ("update\removed.txt") do if exist "%%f" del /f /q "%%f"
exit /b 0
