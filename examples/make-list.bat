@echo off
rem Writes the names of the files in a folder, one a line with CR LF, sorted by name, into a
rem map list for tarvok. Left out: folders, this batch file and the list itself where they lie
rem in that folder. The list is written whole or not at all: where this fails, it says why in
rem one line, ends with ERRORLEVEL 1 and leaves an old list as it was.
rem Usage: make-list.bat FOLDER LIST
setlocal
if "%~2"=="" (
    echo Usage: make-list.bat FOLDER LIST
    exit /b 1
)
rem Each path judged by its attributes: d first for a folder, nothing where there is none.
set "attributes="
for %%A in ("%~1") do set "attributes=%%~aA"
if not defined attributes (
    echo Error: no such folder: %~1
    exit /b 1
)
if not "%attributes:~0,1%"=="d" (
    echo Error: not a folder: %~1
    exit /b 1
)
for %%F in ("%~f1\.") do set "folder=%%~fF"
rem A drive's root ends in its backslash already.
if "%folder:~-1%"=="\" set "folder=%folder:~0,-1%"
for %%L in ("%~f2") do (
    set "list=%%~fL"
    set "list_folder=%%~dpL"
)
set "attributes="
for %%A in ("%list_folder%.") do set "attributes=%%~aA"
if not "%attributes:~0,1%"=="d" (
    echo Error: no such folder for the list: %list_folder%
    exit /b 1
)
set "attributes="
for %%A in ("%list%") do set "attributes=%%~aA"
if "%attributes:~0,1%"=="d" (
    echo Error: the list is a folder: %~2
    exit /b 1
)
set "self=%~f0"
set "new=%list%.new"
del "%new%" 2>nul
type nul > "%new%" 2>nul
if not exist "%new%" (
    echo Error: cannot write the list: %~2
    exit /b 1
)
set /a count=0
for /f "delims= eol=|" %%N in ('dir /b /a-d /o:n "%folder%" 2^>nul') do (
    if /i not "%folder%\%%N"=="%list%" if /i not "%folder%\%%N"=="%self%" (
        if /i not "%folder%\%%N"=="%new%" (
            >> "%new%" echo.%%N
            set /a count+=1 >nul
            rem A letter the console's code page lacks comes back as a look-alike, which names
            rem no file, or as a question mark, which matches other names but is in none.
            set "named="
            for %%P in ("%folder%\%%N") do if "%%~fP"=="%folder%\%%N" if exist "%%~fP" set "named=1"
            if not defined named echo Warning: no file is named as listed: %%N
        )
    )
)
if %count%==0 (
    del "%new%"
    echo Error: the folder holds no files: %~1
    exit /b 1
)
move /y "%new%" "%list%" >nul 2>nul
if exist "%new%" (
    del "%new%" 2>nul
    echo Error: cannot write the list: %~2
    exit /b 1
)
exit /b 0
