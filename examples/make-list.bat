@echo off
rem Writes the names of the files in a folder, one a line with CR LF, sorted by name, into a
rem map list for tarvok; the list itself is left out where it lies in that folder.
rem Usage: make-list.bat FOLDER LIST
setlocal
if "%~2"=="" (
    echo Usage: make-list.bat FOLDER LIST
    exit /b 1
)
if not exist "%~1\" (
    echo Error: no such folder: %~1
    exit /b 1
)
for %%F in ("%~f1\.") do set "folder=%%~fF"
set "skip=|"
for %%L in ("%~f2") do if /i "%%~dpL"=="%folder%\" set "skip=%%~nxL"
type nul > "%~2"
for /f "delims= eol=|" %%N in ('dir /b /a-d /o:n "%folder%"') do if /i not "%%N"=="%skip%" >> "%~2" echo.%%N
