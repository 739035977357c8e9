Set StdOut = WScript.StdOut
On Error Resume next
If WScript.Arguments.Count <> 2 Then 
	StdOut.WriteLine -1
	WScript.Quit -1
End if
strComputer = WScript.Arguments.Item(0)
Set objWMIService = GetObject("winmgmts:\\" & strComputer &"\root\cimv2")
Set colOperatingSystems = objWMIService.ExecQuery _
	("Select * from Win32_OperatingSystem")
For Each objOperatingSystem in colOperatingSystems
	If InStr(1, objOperatingSystem.Version, "2000") Then 
		is2K = True 
	Else 
		is2K = False 
	End if 
Next
Set objWMIService = GetObject("winmgmts:\\" & strComputer &"\root\MicrosoftDNS") 
if (IsEmpty(objWMIService) <>true) then
	Set colItems = objWMIService.ExecQuery ("Select * from MicrosoftDNS_Zone Where Name = '" _
	& WScript.Arguments.Item(1) &"'")
	If (colItems.Count = 0) Then 
		StdOut.WriteLine -2 
		Wscript.Quit 0 
	End If 
	For Each objItem in colItems
	If (objItem.Aging) Then
		isAging = 1
	Else
		isAging = 0
	End if
	If is2k Then 
		If (objItem.ZoneType = 0 ) Then
			StdOut.WriteLine 1 & "," & isAging
			Wscript.Quit 1
		Else
			StdOut.WriteLine 0 & "," & isAging
			Wscript.Quit 0
		End if 
	Else 
		If (objItem.DsIntegrated ) Then 
			StdOut.WriteLine 1 & "," & isAging
			Wscript.Quit 1
		Else
			StdOut.WriteLine 0 & "," & isAging
			Wscript.Quit 0
		End if 
	End if 
	Next
End If
StdOut.WriteLine -1
Wscript.Quit -1
