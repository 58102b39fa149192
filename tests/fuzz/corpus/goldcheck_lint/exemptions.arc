[Main]
Short=viewer.exe|*
Company=Example Tools Ltd
Org=report.exe
org=other.exe
[Other
Int=x
