; The Windows installer of Glyphmill (NSIS 3, Modern UI 2). Built by
; scripts/release-windows.sh:
;
;   makensis -DVERSION=0.1.0 -DOUTFILE=... -DMODULE32=... -DMODULE64=...
;            -DCOMMAND32=... -DCOMMAND64=... -DLICENSE_FILE=...
;            -DNOTICES_FILE=... glyphmill.nsi
;
; It copies Glyphmill.8be (32-bit or 64-bit, as the editor is) into the
; editor's plug-ins folder, and on request glyphmill.exe with a module of its
; bitness into a program folder of its own. Every file it writes is listed in
; installed-files.txt beside the uninstaller, which removes those and nothing
; else; other plug-ins in the chosen folder stay.
;
; Silent use:
;   Glyphmill-<version>-setup.exe /S [/BITS=32|64] [/COMMAND] /D=<plug-ins folder>
; /D= must come last and is not quoted. Without /BITS= the module is 32-bit
; for a folder under "Program Files (x86)" or on 32-bit Windows, and 64-bit
; otherwise; an upgrade keeps the folder and bitness of the last install.
; Exit status: 0 installed, 1 cancelled by the user, 2 refused (a bad switch,
; no folder, a folder that cannot be written, a file in use).

Unicode true
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include x64.nsh
!include nsDialogs.nsh
!include Sections.nsh

!ifndef VERSION | OUTFILE | MODULE32 | MODULE64 | COMMAND32 | COMMAND64 | LICENSE_FILE | NOTICES_FILE
  !error "glyphmill.nsi needs VERSION, OUTFILE, MODULE32, MODULE64, COMMAND32, COMMAND64, LICENSE_FILE and NOTICES_FILE (see its head)"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Glyphmill"
!define RECORD "installed-files.txt"
!define MODULE_NAME "Glyphmill.8be"

Name "Glyphmill ${VERSION}"
OutFile "${OUTFILE}"
; The user names the editor's plug-ins folder; there is no default.
InstallDir ""
ShowInstDetails show
ShowUninstDetails show
BrandingText "Glyphmill ${VERSION}"

Var Bits            ; "32" or "64": the module for the editor
Var BitsFromSwitch  ; "1" when /BITS= chose it
Var BitsFolder      ; the plug-ins folder the bits page last saw
Var ProgramDir      ; the uninstaller, the record and, on request, the command
Var Radio32
Var Radio64
Var InstalledBytes
Var NewFiles        ; "|first|second|": the files this run wrote

; ---- Pages -------------------------------------------------------------------------
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_LICENSE "${LICENSE_FILE}"
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_COMPONENTS
!define MUI_PAGE_HEADER_TEXT "The editor's plug-ins folder"
!define MUI_PAGE_HEADER_SUBTEXT "Where should Glyphmill.8be go?"
!define MUI_DIRECTORYPAGE_TEXT_TOP "Choose the plug-ins folder of your image editor, for example C:\Program Files\<editor>\Plug-ins\File Formats (any folder under Plug-ins works, and so does an additional plug-ins folder set in the editor's preferences). Glyphmill.8be is copied into it; nothing else in the folder is changed. Quit the editor first."
!define MUI_DIRECTORYPAGE_TEXT_DESTINATION "Plug-ins folder"
; Next stays enabled whatever the folder; DirectoryLeave says what is wrong.
!define MUI_DIRECTORYPAGE_VERIFYONLEAVE
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
Page custom BitsPageCreate BitsPageLeave
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; What Explorer shows in the installer's properties.
VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "Glyphmill"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "Korvane"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright (c) 2001 Korvane. All rights reserved."
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "Glyphmill ${VERSION} setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"

; ---- Helpers -----------------------------------------------------------------------

; Leaves "1" on the stack when the first string (pushed first) holds the
; second, else "0". StrCmp compares without case, as Windows compares names.
Function StrContains
  Exch $1 ; what to find
  Exch
  Exch $0 ; where
  Push $2
  Push $3
  Push $4
  StrLen $3 $1
  StrCpy $4 0
  ${Do}
    StrCpy $2 $0 $3 $4
    ${If} $2 == ""
      StrCpy $2 0
      ${Break}
    ${EndIf}
    ${If} $2 == $1
      StrCpy $2 1
      ${Break}
    ${EndIf}
    IntOp $4 $4 + 1
  ${Loop}
  Pop $4
  Pop $3
  ; The stack holds $1, $0 and $2 as they were; the answer replaces them.
  Exch $2
  Exch
  Pop $0
  Exch
  Pop $1
FunctionEnd

; The editor's bitness when no one chose it: a 32-bit editor lives under
; Program Files (x86); on 64-bit Windows an editor elsewhere is most likely
; 64-bit; 32-bit Windows runs only 32-bit editors.
Function DefaultBits
  Push "$INSTDIR\"
  Push "\Program Files (x86)\"
  Call StrContains
  Pop $0
  ${If} $0 == 1
    StrCpy $Bits 32
  ${ElseIf} ${RunningX64}
    StrCpy $Bits 64
  ${Else}
    StrCpy $Bits 32
  ${EndIf}
FunctionEnd

; Stops the installation with exit status 2 after a message (none when silent).
!macro Refuse TEXT
  MessageBox MB_OK|MB_ICONSTOP "${TEXT}" /SD IDOK
  SetErrorLevel 2
  Abort
!macroend

; "1" in $0 when a file can be created in $INSTDIR (made if missing), else "0".
Function ProbeWritable
  ClearErrors
  CreateDirectory "$INSTDIR"
  FileOpen $0 "$INSTDIR\glyphmill-setup-write-test.tmp" w
  ${If} ${Errors}
    StrCpy $0 0
  ${Else}
    FileClose $0
    Delete "$INSTDIR\glyphmill-setup-write-test.tmp"
    StrCpy $0 1
  ${EndIf}
FunctionEnd

!define NOT_WRITABLE_TEXT "The folder $INSTDIR cannot be written.$\r$\n$\r$\nFolders under Program Files need an administrator: start the setup with 'Run as administrator', or choose another folder."

; Puts one file of the installer at TARGET without ever leaving a partly
; written file there: it is written under a temporary name beside TARGET,
; then moved over the old file in one step (MoveFileEx). While another
; program holds TARGET open (the editor has loaded the module), the user is
; told and may retry; cancelling leaves the old file as it was.
!macro InstallFile SOURCE TARGET
  !define /ifndef INSTALL_FILE_COUNTER 0
  !define /redef /math INSTALL_FILE_COUNTER ${INSTALL_FILE_COUNTER} + 1
  !define LABEL_RETRY install_retry_${INSTALL_FILE_COUNTER}
  ${LABEL_RETRY}:
  ; A file held open cannot be opened for writing: say so before anything
  ; is written.
  ${If} ${FileExists} "${TARGET}"
    ClearErrors
    FileOpen $0 "${TARGET}" a
    ${If} ${Errors}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${TARGET} is in use: an editor or another program has it open (or the file is read-only).$\r$\n$\r$\nQuit the editor, then choose Retry." /SD IDCANCEL IDRETRY ${LABEL_RETRY}
      DetailPrint "${TARGET} is in use; nothing was changed"
      SetErrorLevel 2
      Abort
    ${EndIf}
    FileClose $0
  ${EndIf}
  ClearErrors
  SetOverwrite on
  File "/oname=${TARGET}.setup-tmp" "${SOURCE}"
  ${If} ${Errors}
    Delete "${TARGET}.setup-tmp"
    !insertmacro Refuse "${TARGET}.setup-tmp could not be written."
  ${EndIf}
  ; MOVEFILE_REPLACE_EXISTING (1) | MOVEFILE_WRITE_THROUGH (8)
  System::Call 'kernel32::MoveFileExW(w "${TARGET}.setup-tmp", w "${TARGET}", i 9) i .r0 ?e'
  Pop $1
  ${If} $0 == 0
    Delete "${TARGET}.setup-tmp"
    ${If} $1 == 5
    ${OrIf} $1 == 32
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${TARGET} is in use: an editor or another program has it open (or the file is read-only).$\r$\n$\r$\nQuit the editor, then choose Retry." /SD IDCANCEL IDRETRY ${LABEL_RETRY}
      DetailPrint "${TARGET} is in use; nothing was changed"
      SetErrorLevel 2
      Abort
    ${EndIf}
    !insertmacro Refuse "${TARGET} could not be replaced (Windows error $1)."
  ${EndIf}
  DetailPrint "Installed ${TARGET}"
  FileWriteUTF16LE $9 "${TARGET}$\r$\n"
  StrCpy $NewFiles "$NewFiles${TARGET}|"
  FileOpen $0 "${TARGET}" r
  FileSeek $0 0 END $1
  FileClose $0
  IntOp $InstalledBytes $InstalledBytes + $1
  !undef LABEL_RETRY
!macroend

; ---- Pages' checks ----------------------------------------------------------------
Function DirectoryLeave
  GetInstDirError $0
  ${If} $0 == 1
    MessageBox MB_OK|MB_ICONEXCLAMATION "'$INSTDIR' is not a folder Windows can use: choose another one."
    Abort ; stays on the page
  ${EndIf}
  ; A folder that cannot be written says so first: that is what the user must
  ; change, whatever space the drive has.
  Call ProbeWritable
  ${If} $0 != 1
    MessageBox MB_OK|MB_ICONEXCLAMATION "${NOT_WRITABLE_TEXT}"
    Abort
  ${EndIf}
  GetInstDirError $0
  ${If} $0 == 2
    MessageBox MB_OK|MB_ICONEXCLAMATION "The drive of $INSTDIR has not enough free space for Glyphmill."
    Abort
  ${EndIf}
FunctionEnd

Function BitsPageCreate
  ; A new folder gets its own guess, unless /BITS= chose.
  ${If} $BitsFromSwitch != 1
  ${AndIf} $BitsFolder != $INSTDIR
    Call DefaultBits
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "The editor's bitness" "Which module does your editor load?"
  nsDialogs::Create 1018
  Pop $0
  ${If} $0 == error
    Abort
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 56u "The module must match the editor, not Windows: a 64-bit editor loads only the 64-bit module, a 32-bit editor only the 32-bit one. A 32-bit editor runs on 64-bit Windows too; it is usually installed under Program Files (x86). The Details tab of the Task Manager shows a running editor as '32-bit' when it is one.$\r$\n$\r$\nPlug-ins folder: $INSTDIR"
  Pop $0
  ${NSD_CreateRadioButton} 10u 64u 100% 12u "32-bit editor: install the 32-bit module"
  Pop $Radio32
  ${NSD_CreateRadioButton} 10u 80u 100% 12u "64-bit editor: install the 64-bit module"
  Pop $Radio64
  ${IfNot} ${RunningX64}
    EnableWindow $Radio64 0
    StrCpy $Bits 32
  ${EndIf}
  ${If} $Bits == 64
    ${NSD_Check} $Radio64
  ${Else}
    ${NSD_Check} $Radio32
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function BitsPageLeave
  ${NSD_GetState} $Radio64 $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $Bits 64
  ${Else}
    StrCpy $Bits 32
  ${EndIf}
  StrCpy $BitsFolder $INSTDIR
FunctionEnd

; ---- Installing --------------------------------------------------------------------
; $9 is the new record while the sections run.
Section "Glyphmill module for the editor (Glyphmill.8be)" SecModule
  SectionIn RO
  ${If} $INSTDIR == ""
    !insertmacro Refuse "No plug-ins folder was named: give it with /D=<folder> (the last argument)."
  ${EndIf}
  ${If} $Bits == ""
    Call DefaultBits
  ${EndIf}
  ${If} $Bits == 64
  ${AndIfNot} ${RunningX64}
    !insertmacro Refuse "The 64-bit module needs 64-bit Windows and a 64-bit editor; this Windows is 32-bit: install the 32-bit module (/BITS=32)."
  ${EndIf}
  Call ProbeWritable
  ${If} $0 != 1
    !insertmacro Refuse "${NOT_WRITABLE_TEXT}"
  ${EndIf}
  CreateDirectory "$ProgramDir"
  ClearErrors
  FileOpen $9 "$ProgramDir\${RECORD}.new" w
  ${If} ${Errors}
    !insertmacro Refuse "The folder $ProgramDir cannot be written.$\r$\n$\r$\nStart the setup with 'Run as administrator'."
  ${EndIf}
  FileWriteUTF16LE /BOM $9 ""
  StrCpy $NewFiles "|"
  StrCpy $InstalledBytes 0
  DetailPrint "The $Bits-bit module into $INSTDIR"
  ${If} $Bits == 64
    !insertmacro InstallFile "${MODULE64}" "$INSTDIR\${MODULE_NAME}"
  ${Else}
    !insertmacro InstallFile "${MODULE32}" "$INSTDIR\${MODULE_NAME}"
  ${EndIf}
  !insertmacro InstallFile "${LICENSE_FILE}" "$ProgramDir\LICENSE.txt"
  !insertmacro InstallFile "${NOTICES_FILE}" "$ProgramDir\THIRD-PARTY-NOTICES.txt"
SectionEnd

Section /o "The glyphmill command (glyphmill.exe), with its own module" SecCommand
  DetailPrint "The $Bits-bit command into $ProgramDir"
  ${If} $Bits == 64
    !insertmacro InstallFile "${COMMAND64}" "$ProgramDir\glyphmill.exe"
    !insertmacro InstallFile "${MODULE64}" "$ProgramDir\${MODULE_NAME}"
  ${Else}
    !insertmacro InstallFile "${COMMAND32}" "$ProgramDir\glyphmill.exe"
    !insertmacro InstallFile "${MODULE32}" "$ProgramDir\${MODULE_NAME}"
  ${EndIf}
SectionEnd

; Files an earlier install recorded and this one did not write again stay
; recorded while they exist (a module in another editor's folder, say), so
; the uninstaller still removes them. Then the record, the uninstaller and
; the Add/Remove Programs entry. Also run when the install stopped after it
; had written a file, so that nothing it wrote is left unknown.
Function FinishInstall
  ClearErrors
  FileOpen $8 "$ProgramDir\${RECORD}" r
  ${IfNot} ${Errors}
    ${Do}
      ClearErrors
      FileReadUTF16LE $8 $0
      ${If} ${Errors}
        ${Break}
      ${EndIf}
      Call TrimLineEnd
      ${If} $0 == ""
      ${OrIfNot} ${FileExists} "$0"
        ${Continue}
      ${EndIf}
      Push $NewFiles
      Push "|$0|"
      Call StrContains
      Pop $1
      ${If} $1 == 0
        FileWriteUTF16LE $9 "$0$\r$\n"
        StrCpy $NewFiles "$NewFiles$0|"
      ${EndIf}
    ${Loop}
    FileClose $8
  ${EndIf}
  FileClose $9
  System::Call 'kernel32::MoveFileExW(w "$ProgramDir\${RECORD}.new", w "$ProgramDir\${RECORD}", i 9) i .r0'
  ${If} $0 == 0
    MessageBox MB_OK|MB_ICONSTOP "$ProgramDir\${RECORD} could not be written: the uninstaller will not know the files installed." /SD IDOK
    SetErrorLevel 2
    Return
  ${EndIf}

  WriteUninstaller "$ProgramDir\uninstall.exe"
  IntOp $0 $InstalledBytes / 1024
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Glyphmill"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Korvane"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$ProgramDir\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$ProgramDir\uninstall.exe" /S'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "ProgramFolder" "$ProgramDir"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "ModuleBits" "$Bits"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
FunctionEnd

Section "-Record"
  Call FinishInstall
SectionEnd

Function .onInstFailed
  ${If} $NewFiles != ""
  ${AndIf} $NewFiles != "|"
    Call FinishInstall
  ${ElseIf} $9 != ""
    FileClose $9
    Delete "$ProgramDir\${RECORD}.new"
    RMDir "$ProgramDir"
  ${EndIf}
FunctionEnd

; Drops the line end FileReadUTF16LE leaves on $0.
!macro TrimLineEndBody
  ${Do}
    StrCpy $1 $0 1 -1
    ${If} $1 == "$\r"
    ${OrIf} $1 == "$\n"
      StrCpy $0 $0 -1
    ${Else}
      ${Break}
    ${EndIf}
  ${Loop}
!macroend
Function TrimLineEnd
  !insertmacro TrimLineEndBody
FunctionEnd
Function un.TrimLineEnd
  !insertmacro TrimLineEndBody
FunctionEnd

; ---- Start (after the sections, whose names it uses) -------------------------------------------------------------------------
Function .onInit
  ${If} ${RunningX64}
    SetRegView 64
  ${EndIf}
  ; An upgrade keeps the folders and the bitness of the last install.
  ReadRegStr $ProgramDir HKLM "${UNINSTALL_KEY}" "ProgramFolder"
  ${If} $ProgramDir == ""
    ${If} ${RunningX64}
      StrCpy $ProgramDir "$PROGRAMFILES64\Glyphmill"
    ${Else}
      StrCpy $ProgramDir "$PROGRAMFILES\Glyphmill"
    ${EndIf}
  ${EndIf}
  ${If} $INSTDIR == ""
    ReadRegStr $INSTDIR HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ReadRegStr $Bits HKLM "${UNINSTALL_KEY}" "ModuleBits"
    ${If} $Bits != ""
      StrCpy $BitsFolder $INSTDIR
    ${EndIf}
  ${EndIf}

  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/BITS=" $R1
  ${IfNot} ${Errors}
    ${If} $R1 != "32"
    ${AndIf} $R1 != "64"
      MessageBox MB_OK|MB_ICONSTOP "/BITS= takes 32 or 64 (the editor's bitness), not '$R1'." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    StrCpy $Bits $R1
    StrCpy $BitsFromSwitch 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/COMMAND" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecCommand}
  ${EndIf}
FunctionEnd

; ---- Uninstalling ------------------------------------------------------------------
Function un.onInit
  ${If} ${RunningX64}
    SetRegView 64
  ${EndIf}
FunctionEnd

; Removes the files of the record, then the record, the uninstaller, the
; program folder if nothing else is left in it, and the registry entry. The
; plug-ins folder itself and everything else in it stay.
Section "Uninstall"
  ClearErrors
  FileOpen $8 "$INSTDIR\${RECORD}" r
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "$INSTDIR\${RECORD} is missing: the files Glyphmill installed are not known. Delete Glyphmill.8be from the editor's plug-ins folder by hand." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  ${Do}
    ClearErrors
    FileReadUTF16LE $8 $0
    ${If} ${Errors}
      ${Break}
    ${EndIf}
    Call un.TrimLineEnd
    ${If} $0 == ""
    ${OrIfNot} ${FileExists} "$0"
      ${Continue}
    ${EndIf}
    un_retry:
    ClearErrors
    Delete "$0"
    ${If} ${Errors}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$0 is in use: an editor or another program has it open (or the file is read-only).$\r$\n$\r$\nQuit the editor, then choose Retry." /SD IDCANCEL IDRETRY un_retry
      FileClose $8
      SetErrorLevel 2
      Abort
    ${EndIf}
    DetailPrint "Removed $0"
  ${Loop}
  FileClose $8
  Delete "$INSTDIR\${RECORD}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
