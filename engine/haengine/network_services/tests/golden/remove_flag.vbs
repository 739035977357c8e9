Set StdOut = WScript.StdOut
res = 0
Set objWMIService = GetObject("winmgmts:\\.\root\cimv2")
Set colNetAdapters = objWMIService.ExecQuery ("Select * from Win32_NetworkAdapterConfiguration where IPEnabled=TRUE and DHCPEnabled=FALSE and (DomainDNSRegistrationEnabled=TRUE or FullDNSRegistrationEnabled=TRUE)")
For Each objNetAdapter in colNetAdapters
	errSet = objNetAdapter.SetDynamicDNSRegistration(False, False)
	If errSet <> 0 Then
		res = errSet
		Exit For
	Else
		StdOut.WriteLine objNetAdapter.Index & " "
	End If
Next
WScript.Quit res
