Set StdOut = WScript.StdOut
On Error Resume next
If WScript.Arguments.Count <> 2 Then 
	StdOut.WriteLine -1
	WScript.Quit -1
End if
DNSserver = WScript.Arguments.Item(0)
computerStr = WScript.Arguments.Item(1)
dim result
num = 0
Set objWMIService = GetObject("winmgmts:\\" & DNSserver &"\root\MicrosoftDNS") 
if (IsEmpty(objWMIService) <>true) then
	Set colItems = objWMIService.ExecQuery ("Select * from MicrosoftDNS_CNAMEType")
	If (colItems.Count = 0) Then 
		StdOut.WriteLine -2 
		Wscript.Quit 0 
	End If 
	For Each objItem in colItems
		PrimaryName = Left(objItem.PrimaryName,Len(objItem.PrimaryName)-1)
		if (StrComp(PrimaryName,computerStr, 1) = 0) then
			num = num + 1 
			result = result & objItem.Ownername  & ","
		End If 
	Next
	if(num = 0) Then
		StdOut.WriteLine 0
		Wscript.Quit 0
	else
		StdOut.WriteLine num & "," & result
		Wscript.Quit 0
	End If
End If
StdOut.WriteLine -1
WScript.Quit -1
