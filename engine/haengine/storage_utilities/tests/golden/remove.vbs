Set StdOut = WScript.StdOut
Set objWMIService = GetObject("winmgmts:\\.\root\cimv2")
Set colNetAdapters = objWMIService.ExecQuery ("Select * from Win32_NetworkAdapterConfiguration where IPEnabled=TRUE and DHCPEnabled=FALSE")
numIPs = 2
Dim addrs(1)
addrs(0) = "10.62.0.50"
addrs(1) = "10.62.0.51"

reboot_required = False
For Each objNetAdapter in colNetAdapters
  addresses = ""
  masks = ""
  isset = 0
  isexec = 0
  is_first_addr = 0
  low = LBound(objNetAdapter.IPAddress)
  high = UBound(objNetAdapter.IPAddress)
  For i = low To high
    parts = Split(objNetAdapter.IPAddress(i), ".")
    If UBound(parts) = 3 Then
      removed = False
      For j = 0 To numIPs - 1
        If objNetAdapter.IPAddress(i) = addrs(j) Then removed = True
      Next
      If objNetAdapter.IPAddress(i) = "" Or objNetAdapter.IPAddress(i) = "0.0.0.0" Then
        isexec = 1
      ElseIf removed Then
        isexec = 1
        If i = low Then is_first_addr = 1
      Else
        If addresses <> "" Then addresses = addresses & ","
        If masks <> "" Then masks = masks & ","
        addresses = addresses & objNetAdapter.IPAddress(i)
        masks = masks & objNetAdapter.IPSubnet(i)
      End If
    End If
  Next
  If isexec = 1 Then
    nbt = objNetAdapter.TcpipNetbiosOptions
    nbt_off = False
    If nbt <> 2 And is_first_addr = 1 Then
      objNetAdapter.SetTcpipNetbios(2)
      nbt_off = True
    End If
    If addresses = "" Then StdOut.WriteLine "3 " & objNetAdapter.IPAddress(0)
    arrIPAddresses = Split(addresses, ",")
    arrSubnetMasks = Split(masks, ",")
    For retry_times = 0 To 20
      errEnable = objNetAdapter.EnableStatic(arrIPAddresses, arrSubnetMasks)
      If errEnable = 0 Or errEnable = 1 Then Exit For
      WScript.Sleep 5000
    Next
    If errEnable = 1 Then reboot_required = True
    If errEnable <> 0 And errEnable <> 1 Then
      StdOut.WriteLine "1 " & errEnable & " " & addresses
      Wscript.Quit 1
    End If
    If nbt_off Then
      errNbt = objNetAdapter.SetTcpipNetbios(nbt)
      If nbt = 0 And errNbt = 100 Then objNetAdapter.SetTcpipNetbios(1)
    End If
    If addresses <> "" Then Ping arrIPAddresses(0)
  End If
Next
If reboot_required Then StdOut.WriteLine "2"

Function Ping(strHost)
  Set objShell = CreateObject("WScript.Shell")
  For ping_times = 1 To 10
    Set objExec = objShell.Exec("ping -n 1 -w 1000 " & strHost)
    strPingResults = LCase(objExec.StdOut.ReadAll)
    If InStr(strPingResults, "reply from") > 0 Then Exit For
    WScript.Sleep 1000
  Next
End Function

WScript.Quit 0
