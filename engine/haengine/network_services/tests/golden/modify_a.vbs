res = -1
Set StdOut = WScript.StdOut
On Error Resume next
If WScript.Arguments.Count <> 2 Then
	StdOut.WriteLine res
	WScript.Quit res
End if
strComputer = WScript.Arguments.Item(0)
Set objWMIService = GetObject("winmgmts:\\" & strComputer &"\root\MicrosoftDNS") 
if (IsEmpty(objWMIService) <>true) then
	set objRR = objWMIService.ExecQuery("Select * from MicrosoftDNS_AType where OwnerName='"_
	& WScript.Arguments.Item(1) &"'")
	for Each objInst in objRR
		objInst.Modify objInst.ttl
	res = 1
	next
End If
StdOut.WriteLine res
Wscript.Quit res
