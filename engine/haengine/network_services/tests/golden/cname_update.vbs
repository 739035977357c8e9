Set StdOut = WScript.StdOut
On Error Resume next
If WScript.Arguments.Count <> 3 Then 
	StdOut.WriteLine -1
	WScript.Quit -1
End if
DNSserver = WScript.Arguments.Item(0)
cnameStr = WScript.Arguments.Item(1)
targetStr = WScript.Arguments.Item(2)
dim result
set num = 0
dim objOutParam
Set objWMIService = GetObject("winmgmts:\\" & DNSserver &"\root\MicrosoftDNS") 
if (IsEmpty(objWMIService) <>true) then
	Set colItems = objWMIService.ExecQuery ("Select * from MicrosoftDNS_CNAMEType")
	If (colItems.Count = 0) Then 
		StdOut.WriteLine -2 
		Wscript.Quit 0 
	End If 
	For Each objItem in colItems 
		if (StrComp(objItem.Ownername,cnameStr, 1) = 0) then 
			num = num + 1 
			Set objMethod = objItem.Methods_("Modify")
			Set objInParam = objMethod.inParameters.SpawnInstance_() 
			objInParam.TTL = 30 
			objInParam.PrimaryName = targetStr 
			Set objOutParam = objItem.ExecMethod_("Modify", ObjInParam) 
		End If 
	Next 
	if(num = 0) Then 
		StdOut.WriteLine 0 
		Wscript.Quit 0 
	else 
		StdOut.WriteLine num & "," & objOutParam.RR 
		Wscript.Quit 0 
	End If 
End If 
StdOut.WriteLine -1 
Wscript.Quit -1 
