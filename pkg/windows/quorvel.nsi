; The Windows installer: both programs, a Start-menu entry, the .auc and .buc types opened by the
; window, an optional PATH entry for quorvel-send.exe, and an uninstaller in Apps & features that
; takes away every file and key this script adds. cmake/WindowsInstaller.cmake runs makensis with:
;   VERSION  OUTFILE  STAGE (the stripped programs and the two texts)  ICON (may be empty)
;   NAME  MAKER  URL  AUC_TYPE  BUC_TYPE (the types' descriptions)
; Command line: /S silent; /PATH also in a silent run adds the PATH entry; /D=DIR last.

Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include FileFunc.nsh
!include StrFunc.nsh
!include WinMessages.nsh

${StrStr}
${UnStrRep}

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${NAME}"
!define ENV_KEY "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
!define AUC_PROGID "${NAME}.auc"
!define BUC_PROGID "${NAME}.buc"
; The longest PATH this installer reads and writes back whole (NSIS strings hold 1024).
!define PATH_MAX 1000

Name "${NAME} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${NAME}"
InstallDirRegKey HKLM "${UNINST_KEY}" "InstallLocation"
!if "${ICON}" != ""
Icon "${ICON}"
UninstallIcon "${ICON}"
!endif
LicenseData "${STAGE}\LICENSES.txt"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0.0"
VIAddVersionKey "ProductName" "${NAME}"
VIAddVersionKey "CompanyName" "${MAKER}"
VIAddVersionKey "FileDescription" "${NAME} ${VERSION} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${MAKER}"

Page license
Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; One type: its extension names the ProgID, which says how Explorer opens it (in the window).
!macro RegisterType EXT PROGID DESCRIPTION
    WriteRegStr HKLM "Software\Classes\${EXT}" "" "${PROGID}"
    WriteRegStr HKLM "Software\Classes\${PROGID}" "" "${DESCRIPTION}"
    WriteRegStr HKLM "Software\Classes\${PROGID}\DefaultIcon" "" "$INSTDIR\quorvel.exe,0"
    WriteRegStr HKLM "Software\Classes\${PROGID}\shell\open\command" "" '"$INSTDIR\quorvel.exe" "%1"'
!macroend

; The extension is taken back only while it still names this ProgID: another program may have
; taken it over since, and its key is then its own.
!macro UnregisterType EXT PROGID
    ReadRegStr $0 HKLM "Software\Classes\${EXT}" ""
    ${If} $0 == "${PROGID}"
        DeleteRegValue HKLM "Software\Classes\${EXT}" ""
        DeleteRegKey /ifempty HKLM "Software\Classes\${EXT}"
    ${EndIf}
    DeleteRegKey HKLM "Software\Classes\${PROGID}"
!macroend

Section "${NAME} (the window and quorvel-send.exe)" SecMain
    SectionIn RO
    SetShellVarContext all
    SetOutPath "$INSTDIR"
    File "${STAGE}\quorvel.exe"
    File "${STAGE}\quorvel-send.exe"
    File "${STAGE}\README-Windows.txt"
    File "${STAGE}\LICENSES.txt"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    CreateShortCut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\quorvel.exe" "" "$INSTDIR\quorvel.exe" 0

    !insertmacro RegisterType ".auc" "${AUC_PROGID}" "${AUC_TYPE}"
    !insertmacro RegisterType ".buc" "${BUC_PROGID}" "${BUC_TYPE}"

    WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${NAME}"
    WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${MAKER}"
    WriteRegStr HKLM "${UNINST_KEY}" "URLInfoAbout" "${URL}"
    WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\quorvel.exe,0"
    WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    IntFmt $0 "0x%08X" $0
    WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" "$0"

    ; Explorer shows the new types' icons without a restart.
    System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
SectionEnd

Section /o "Add quorvel-send.exe to the PATH" SecPath
    ReadRegStr $0 HKLM "${ENV_KEY}" "Path"
    StrLen $1 $0
    ${If} $1 >= ${PATH_MAX}
        ; Read cut short, it would be written back cut short: the PATH is left as it is.
        DetailPrint "The PATH is too long to change safely; $INSTDIR was not added to it."
        Return
    ${EndIf}
    ${StrStr} $1 ";$0;" ";$INSTDIR;"
    ${If} $1 != ""
        Return  ; there already, and not this installer's to take away
    ${EndIf}
    ${If} $0 == ""
        WriteRegExpandStr HKLM "${ENV_KEY}" "Path" "$INSTDIR"
    ${Else}
        WriteRegExpandStr HKLM "${ENV_KEY}" "Path" "$0;$INSTDIR"
    ${EndIf}
    ; The uninstaller takes the entry away only when this installer added it.
    WriteRegDWORD HKLM "${UNINST_KEY}" "PathEntry" 1
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
SectionEnd

Function .onInit
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/PATH" $1
    ${IfNot} ${Errors}
        SectionSetFlags ${SecPath} ${SF_SELECTED}
    ${EndIf}
FunctionEnd

Section "Uninstall"
    SetShellVarContext all
    ReadRegDWORD $0 HKLM "${UNINST_KEY}" "PathEntry"
    ${If} $0 == 1
        ReadRegStr $0 HKLM "${ENV_KEY}" "Path"
        StrLen $1 $0
        ${If} $1 < ${PATH_MAX}
            ${UnStrRep} $1 ";$0;" ";$INSTDIR;" ";"
            ; The two ends added for the search come off again.
            StrCpy $1 $1 "" 1
            StrCpy $1 $1 -1
            ${If} $1 == ""
                DeleteRegValue HKLM "${ENV_KEY}" "Path"
            ${Else}
                WriteRegExpandStr HKLM "${ENV_KEY}" "Path" "$1"
            ${EndIf}
            SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
        ${Else}
            DetailPrint "The PATH is too long to change safely; remove $INSTDIR from it by hand."
        ${EndIf}
    ${EndIf}

    !insertmacro UnregisterType ".auc" "${AUC_PROGID}"
    !insertmacro UnregisterType ".buc" "${BUC_PROGID}"
    System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'

    Delete "$SMPROGRAMS\${NAME}.lnk"
    DeleteRegKey HKLM "${UNINST_KEY}"

    Delete "$INSTDIR\quorvel.exe"
    Delete "$INSTDIR\quorvel-send.exe"
    Delete "$INSTDIR\README-Windows.txt"
    Delete "$INSTDIR\LICENSES.txt"
    Delete "$INSTDIR\uninstall.exe"
    ; The copy of this uninstaller that runs from a temporary folder is deleted at the next
    ; restart, as NSIS arranges; its folder goes with it then.
    ${If} "$EXEDIR" != "$INSTDIR"
        RMDir /REBOOTOK "$EXEDIR"
    ${EndIf}
    ; Last: the folder going is the sign that the uninstaller is done.
    RMDir "$INSTDIR"
SectionEnd
