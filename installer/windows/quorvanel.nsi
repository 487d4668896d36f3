; Quorvanel PC Care setup for Windows: a per-user installation that needs no administrator.
;
; makensis -DPROGRAM=quorvanel.exe -DVERSION=1.0.4 -DICONS=icons -DOUTFILE=setup.exe quorvanel.nsi
;
; Switches:
;   /P            passive: shows its progress, asks nothing, closes by itself
;   /S            silent: shows nothing (NSIS's own)
;   /D=folder     the installation folder (NSIS's own; last, never quoted)
;   /WAITPID=n /WAITSTART=t
;                 an update: first waits for the running copy (process n, started at file time t)
;                 to end, then installs and starts the new program
; Exit codes: 0 installed, 1 cancelled, 2 failed.

!ifndef PROGRAM | VERSION | ICONS | OUTFILE
  !error "PROGRAM, VERSION, ICONS and OUTFILE must be defined"
!endif

!define PRODUCT "Quorvanel PC Care"
!define EXE "quorvanel.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_PAGE "https://developer.microsoft.com/microsoft-edge/webview2/"
!define LOG "setup.log"

Target amd64-unicode
Unicode true
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

; The setup carries no description or legal texts; its name says "setup", as setups' names do.
!pragma warning disable 9100
!pragma warning disable 9000
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define MUI_ICON "${ICONS}\icon.ico"
!define MUI_UNICON "${ICONS}\icon.ico"
!define MUI_ABORTWARNING

Var Passive
Var WaitPid
Var WaitStart

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!insertmacro MUI_PAGE_FINISH

!define MUI_PAGE_CUSTOMFUNCTION_PRE un.SkipWhenPassive
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; One line of the installation's log, shown in the details list as well.
!macro Log text
  DetailPrint "${text}"
  Push "${text}"
  !ifdef __UNINSTALL__
    Call un.AppendLog
  !else
    Call AppendLog
  !endif
!macroend

!macro AppendLog un
Function ${un}AppendLog
  Exch $0
  Push $1
  ClearErrors
  FileOpen $1 "$INSTDIR\${LOG}" a
  ${IfNot} ${Errors}
    FileSeek $1 0 END
    FileWrite $1 "$0$\r$\n"
    FileClose $1
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro AppendLog ""
!insertmacro AppendLog "un."

; "/P" or "/PASSIVE" on the command line.
!macro ReadPassive un
Function ${un}ReadPassive
  StrCpy $Passive 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/P" $1
  ${IfNot} ${Errors}
    ${If} $1 == ""
    ${OrIf} $1 == "ASSIVE"
      StrCpy $Passive 1
    ${EndIf}
  ${EndIf}
FunctionEnd

Function ${un}SkipWhenPassive
  ${If} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd
!macroend
!insertmacro ReadPassive ""
!insertmacro ReadPassive "un."

Function .onInit
  Call ReadPassive
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/WAITPID=" $WaitPid
  ${If} ${Errors}
    StrCpy $WaitPid ""
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/WAITSTART=" $WaitStart
  ${If} ${Errors}
    StrCpy $WaitStart ""
  ${EndIf}
FunctionEnd

Function un.onInit
  Call un.ReadPassive
FunctionEnd

; Waits for the copy that asked for this update to end. The start time guards against a
; process number that the system has handed to another program since.
Function WaitForRunningCopy
  !insertmacro Log "Waiting for the running ${PRODUCT} (process $WaitPid) to close"
  ; SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION
  System::Call "kernel32::OpenProcess(i 0x00101000, i 0, i $WaitPid) p .r0"
  ${If} $0 P<> 0
    System::Call "kernel32::GetProcessTimes(p r0, *l .r1, *l, *l, *l) i .r2"
    ${If} $2 <> 0
    ${AndIf} "$1" == "$WaitStart"
      ; Ten minutes: the program ends its work before it closes.
      System::Call "kernel32::WaitForSingleObject(p r0, i 600000) i .r3"
      ${If} $3 <> 0
        System::Call "kernel32::CloseHandle(p r0)"
        !insertmacro Log "${PRODUCT} did not close; nothing was changed"
        SetErrorLevel 2
        Abort "${PRODUCT} did not close"
      ${EndIf}
    ${EndIf}
    System::Call "kernel32::CloseHandle(p r0)"
  ${EndIf}
FunctionEnd

; A program file still in use cannot be replaced or removed; waits up to a minute for it to be
; let go, so a copy that is closing is not met with a question.
!macro WaitUntilReplaceable un
Function ${un}WaitUntilReplaceable
  ${IfNot} ${FileExists} "$INSTDIR\${EXE}"
    Return
  ${EndIf}
  StrCpy $1 0
  ${Do}
    ClearErrors
    FileOpen $0 "$INSTDIR\${EXE}" a
    ${IfNot} ${Errors}
      FileClose $0
      Return
    ${EndIf}
    ${If} $1 == 0
      !insertmacro Log "${PRODUCT} is still running; waiting for it to close"
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 > 120
      !insertmacro Log "${PRODUCT} is still running; nothing was changed"
      SetErrorLevel 2
      Abort "${PRODUCT} is still running"
    ${EndIf}
    Sleep 500
  ${Loop}
FunctionEnd
!macroend
!insertmacro WaitUntilReplaceable ""
!insertmacro WaitUntilReplaceable "un."

; The program shows its window through the Microsoft Edge WebView2 Runtime.
Function CheckWebView2
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKLM "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 != ""
  ${AndIf} $0 != "0.0.0.0"
    !insertmacro Log "Microsoft Edge WebView2 Runtime $0 is installed"
    Return
  ${EndIf}
  !insertmacro Log "The Microsoft Edge WebView2 Runtime is not installed. ${PRODUCT} needs it to show its window: get it from ${WEBVIEW2_PAGE}"
  ${If} $Passive == 0
  ${AndIfNot} ${Silent}
    MessageBox MB_YESNO|MB_ICONINFORMATION "${PRODUCT} needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.$\r$\n$\r$\nGet it from ${WEBVIEW2_PAGE}$\r$\n$\r$\nOpen that page now?" IDNO +2
      ExecShell "open" "${WEBVIEW2_PAGE}"
  ${EndIf}
FunctionEnd

Section "${PRODUCT}"
  SetShellVarContext current
  CreateDirectory "$INSTDIR"
  ClearErrors
  FileOpen $0 "$INSTDIR\${LOG}" w
  ${IfNot} ${Errors}
    FileWrite $0 "${PRODUCT} ${VERSION} setup$\r$\n"
    FileClose $0
  ${EndIf}
  ${If} $WaitPid != ""
    Call WaitForRunningCopy
  ${EndIf}
  Call WaitUntilReplaceable

  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "/oname=${EXE}" "${PROGRAM}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; The installed program reads this to ask for the updates made for this kind of installer.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallerKind" "nsis"
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  Call CheckWebView2
  !insertmacro Log "${PRODUCT} ${VERSION} is installed in $INSTDIR"

  ${If} $WaitPid != ""
    Exec '"$INSTDIR\${EXE}"'
  ${EndIf}
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.WaitUntilReplaceable
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\${LOG}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
SectionEnd
