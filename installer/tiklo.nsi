; The Windows installer: Tiklo.exe, tiklo-cli.exe and the simulated device
; server in Program Files\Tiklo, the server registered (as regsvr32 does), a
; Start-menu entry, an Add/Remove entry, and an uninstaller that undoes all
; of it. The build passes VERSION, TIKLO_EXE, TIKLO_CLI_EXE, SIMSERVER_DLL,
; UNINSTALL_EXE (tiklo-uninstall.exe), ICON and OUTFILE, and builds it as a
; 64-bit program (-XTarget amd64-unicode), like the programs it installs.
;
; Files in use are never replaced or left behind with a success status:
; while a program of the installed folder runs (or another program has the
; server loaded), installing over it and uninstalling it change nothing and
; end with error level 2; run interactively, a box says so and offers Retry.
; An older version is not installed over a newer one unless /ALLOWDOWNGRADE
; is given: error level 3, or a box when run interactively. A file that
; could not be written ends it with error level 4.
;
; The registry's uninstall commands name tiklo-uninstall.exe, which runs
; the uninstaller and ends with its status when it has ended: whoever runs
; them (deployment tools, Add/Remove) waits for the real uninstall. The
; uninstaller started alone (the Start-menu entry) runs a copy of itself and
; ends at once, as NSIS uninstallers do.
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "WordFunc.nsh"
Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel admin

Name "Tiklo"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Tiklo"
Icon "${ICON}"
UninstallIcon "${ICON}"
VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "Tiklo"
VIAddVersionKey /LANG=1033 "CompanyName" "Brenmark"
VIAddVersionKey /LANG=1033 "FileDescription" "Tiklo installer"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Brenmark"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tiklo"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var inUse
Var waited

; A program that runs, or a library that is loaded, cannot be opened for
; writing: that is the test, made on the very files to be replaced.
!macro CheckFileInUse FILE
  ${If} ${FileExists} "${FILE}"
    ClearErrors
    FileOpen $0 "${FILE}" a
    ${If} ${Errors}
      StrCpy $inUse 1
    ${Else}
      FileClose $0
    ${EndIf}
  ${EndIf}
!macroend

; Aborts (error level 2) while the installed files are still in use after
; 5 s and the user does not close them (silently: no one to ask).
!macro AbortWhileInUse WHAT
  StrCpy $waited 0
  ${Do}
    StrCpy $inUse 0
    !insertmacro CheckFileInUse "$INSTDIR\Tiklo.exe"
    !insertmacro CheckFileInUse "$INSTDIR\tiklo-cli.exe"
    !insertmacro CheckFileInUse "$INSTDIR\tiklo-simserver.dll"
    ${If} $inUse == 0
      ${Break}
    ${EndIf}
    ; A program closed just before is given a few seconds to let go.
    ${If} $waited < 10
      Sleep 500
      IntOp $waited $waited + 1
      ${Continue}
    ${EndIf}
    ${IfNot} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Tiklo is running from $INSTDIR (Tiklo.exe, tiklo-cli.exe or a program using its device server). Close it, then choose Retry. Cancel leaves Tiklo ${WHAT}." /SD IDCANCEL IDRETRY`
      Abort "Tiklo is running from $INSTDIR: nothing was changed."
    ${EndIf}
  ${Loop}
!macroend

; Refuses to replace a newer installed version unless told to; the same
; version installs again (a repair).
Function .onInit
  SetRegView 64
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $0 != ""
    ${VersionCompare} "$0" "${VERSION}" $1
    ${GetParameters} $2
    ClearErrors
    ${GetOptions} $2 "/ALLOWDOWNGRADE" $3
    ${If} $1 == 1
    ${AndIf} ${Errors}
      MessageBox MB_OK|MB_ICONSTOP "Tiklo $0 is installed, a newer version than this installer's ${VERSION}: nothing was changed. To install ${VERSION} over it, start the installer with /ALLOWDOWNGRADE." /SD IDOK
      SetErrorLevel 3
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Tiklo"
  SetRegView 64
  !insertmacro AbortWhileInUse "as it is"
  ; A file that cannot be written is skipped when the box is answered
  ; Ignore, as a silent run does: the run must not end as if all were there.
  ClearErrors
  SetOutPath "$INSTDIR"
  File "/oname=Tiklo.exe" "${TIKLO_EXE}"
  File "/oname=tiklo-cli.exe" "${TIKLO_CLI_EXE}"
  File "/oname=tiklo-simserver.dll" "${SIMSERVER_DLL}"
  File "/oname=tiklo-uninstall.exe" "${UNINSTALL_EXE}"
  ${If} ${Errors}
    SetErrorLevel 4
    Abort "Not every file could be written to $INSTDIR: Tiklo is not installed whole."
  ${EndIf}
  ExecWait '"$SYSDIR\regsvr32.exe" /s "$INSTDIR\tiklo-simserver.dll"' $0
  ${If} $0 != 0
    Abort "The simulated device server could not be registered (regsvr32: $0)."
  ${EndIf}
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  ; Started from this folder (by the shortcut or from Explorer), Tiklo.exe
  ; writes its log files to the user's Documents\Tiklo: users cannot write here.
  SetShellVarContext all
  CreateDirectory "$SMPROGRAMS\Tiklo"
  CreateShortcut "$SMPROGRAMS\Tiklo\Tiklo.lnk" "$INSTDIR\Tiklo.exe"
  CreateShortcut "$SMPROGRAMS\Tiklo\Uninstall Tiklo.lnk" "$INSTDIR\Uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Tiklo"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Brenmark"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Tiklo.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\tiklo-uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\tiklo-uninstall.exe" /S'
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The user's settings (HKCU\Software\Brenmark) and log files stay.
Section "Uninstall"
  SetRegView 64
  !insertmacro AbortWhileInUse "installed"
  ExecWait '"$SYSDIR\regsvr32.exe" /s /u "$INSTDIR\tiklo-simserver.dll"'
  Delete "$INSTDIR\Tiklo.exe"
  Delete "$INSTDIR\tiklo-cli.exe"
  Delete "$INSTDIR\tiklo-simserver.dll"
  Delete "$INSTDIR\Uninstall.exe"
  ; tiklo-uninstall.exe, when it started this copy, runs and waits: a
  ; running program cannot be deleted, only moved (out of the folder, to go
  ; at the next start of Windows). Moving fails across volumes: then it and
  ; the folder go at the next start.
  Delete "$INSTDIR\tiklo-uninstall.exe"
  ${If} ${FileExists} "$INSTDIR\tiklo-uninstall.exe"
    GetTempFileName $0
    Delete "$0"
    Rename "$INSTDIR\tiklo-uninstall.exe" "$0"
    Delete /REBOOTOK "$0"
    Delete /REBOOTOK "$INSTDIR\tiklo-uninstall.exe"
  ${EndIf}
  RMDir /REBOOTOK "$INSTDIR"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Tiklo\Tiklo.lnk"
  Delete "$SMPROGRAMS\Tiklo\Uninstall Tiklo.lnk"
  RMDir "$SMPROGRAMS\Tiklo"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
