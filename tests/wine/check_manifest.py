#!/usr/bin/env python3
"""Checks the manifest a Windows program file carries, as the loader finds it: one RT_MANIFEST
resource, number 1, well-formed XML that asks for common controls 6, per-monitor DPI awareness,
Windows 7 to 11, long paths and the UTF-8 code page.
  check_manifest.py WRESTOOL PROGRAM.exe"""
import subprocess
import sys
import xml.etree.ElementTree as ET

ASM1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
WS2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
WS2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
WS2019 = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"
# Windows 7, 8, 8.1, and 10 with 11 (which shares 10's id).
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}

failures = []


def expect(ok, what):
    if not ok:
        failures.append(what)


def main():
    wrestool, exe = sys.argv[1], sys.argv[2]
    listing = subprocess.run([wrestool, "-l", exe], capture_output=True, text=True, check=True)
    manifests = [line for line in listing.stdout.splitlines() if "--type=24 " in line]
    expect(len(manifests) == 1, "one RT_MANIFEST resource, not %d: %s" % (len(manifests), manifests))
    expect(any("--name=1 " in line for line in manifests), "the manifest is resource 1: %s" % manifests)
    if not manifests:
        print("%s: no manifest: %s" % (exe, failures))
        return 1
    raw = subprocess.run([wrestool, "-x", "--raw", "--type=24", "--name=1", exe], capture_output=True,
                         check=True).stdout
    try:
        root = ET.fromstring(raw)
    except ET.ParseError as e:
        print("%s: the manifest is no well-formed XML: %s\n%r" % (exe, e, raw[:400]))
        return 1
    expect(root.tag == ASM1 + "assembly" and root.get("manifestVersion") == "1.0",
           "an asm.v1 assembly, manifestVersion 1.0")

    controls = [a for a in root.iter(ASM1 + "assemblyIdentity")
                if a.get("name") == "Microsoft.Windows.Common-Controls"]
    expect(len(controls) == 1 and controls[0].get("version") == "6.0.0.0"
           and controls[0].get("publicKeyToken") == "6595b64144ccf1df",
           "a dependency on Microsoft.Windows.Common-Controls 6.0.0.0")

    os_ids = {e.get("Id") for e in root.iter(COMPAT + "supportedOS")}
    expect(os_ids == SUPPORTED_OS, "supportedOS for Windows 7 to 11, got %s" % sorted(os_ids))

    settings = root.find(ASM3 + "application/" + ASM3 + "windowsSettings")
    expect(settings is not None, "application/windowsSettings")
    if settings is not None:
        def text(ns, tag):
            e = settings.find(ns + tag)
            return e.text.strip() if e is not None and e.text else None
        awareness = [v.strip() for v in (text(WS2016, "dpiAwareness") or "").split(",")]
        expect(awareness[:1] == ["PerMonitorV2"], "dpiAwareness PerMonitorV2 first: %s" % awareness)
        # Before Windows 10 1607 only the older element is read.
        expect(text(WS2005, "dpiAware") == "true/pm", "dpiAware true/pm")
        expect(text(WS2016, "longPathAware") == "true", "longPathAware true")
        expect(text(WS2019, "activeCodePage") == "UTF-8", "activeCodePage UTF-8")

    for f in failures:
        print("%s: %s" % (exe, f))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
