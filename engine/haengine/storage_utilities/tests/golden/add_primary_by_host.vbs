hostip = "10.62.0.4"
Set StdOut = WScript.StdOut
Set objWMIService = GetObject("winmgmts:\\.\root\cimv2")
Set colNetAdapters = objWMIService.ExecQuery ("Select * from Win32_NetworkAdapterConfiguration where IPEnabled=TRUE and DHCPEnabled=FALSE")
numIPs = 2
Dim addrs(1)
Dim subnets(1)
addrs(0) = "10.62.0.50"
subnets(0) = "255.255.255.0"
addrs(1) = "192.168.7.9"
subnets(1) = "255.255.0.0"

reboot_required = False
For Each objNetAdapter in colNetAdapters
  addresses = ""
  masks = ""
  isset = 0
  isexec = 0
  low = LBound(objNetAdapter.IPAddress)
  high = UBound(objNetAdapter.IPAddress)
  For i = low To high
    If Not IsIPV6Address(objNetAdapter.IPAddress(i)) Then
      same_net = False
      For j = low To i - 1
        If IsNetIDSame(objNetAdapter.IPAddress(i), objNetAdapter.IPSubnet(i), objNetAdapter.IPAddress(j), objNetAdapter.IPSubnet(j), True) Then same_net = True
      Next
      If Not same_net Then
        For j = 0 To numIPs - 1
          If addrs(j) <> "" Then
            If IsNetIDSame(objNetAdapter.IPAddress(i), objNetAdapter.IPSubnet(i), addrs(j), subnets(j), False) Then
              isexec = 1
              If addresses <> "" Then addresses = addresses & ","
              If masks <> "" Then masks = masks & ","
              addresses = addresses & addrs(j)
              masks = masks & subnets(j)
            End If
          End If
        Next
      End If
    End If
  Next
  For i = low To high
    parts = Split(objNetAdapter.IPAddress(i), ".")
    If UBound(parts) = 3 Then
      If objNetAdapter.IPAddress(i) = "" Or objNetAdapter.IPAddress(i) = "0.0.0.0" Then
        isexec = 1
      Else
        If addresses <> "" Then addresses = addresses & ","
        If masks <> "" Then masks = masks & ","
        addresses = addresses & objNetAdapter.IPAddress(i)
        masks = masks & objNetAdapter.IPSubnet(i)
      End If
    End If
  Next
  If isexec = 1 Then
    arrIPAddresses = Split(addresses, ",")
    arrSubnetMasks = Split(masks, ",")
    For retry_times = 0 To 20
      errEnable = objNetAdapter.EnableStatic(arrIPAddresses, arrSubnetMasks)
      If errEnable = 0 Or errEnable = 1 Then Exit For
      WScript.Sleep 5000
    Next
    If errEnable = 0 Or errEnable = 1 Then
      If errEnable = 1 Then reboot_required = True
      For Each a In arrIPAddresses
        For j = 0 To numIPs - 1
          If addrs(j) = a Then addrs(j) = ""
        Next
      Next
    Else
      StdOut.WriteLine "1 " & errEnable & " " & addresses
      Wscript.Quit 1
    End If
  End If
Next
For i = 0 To numIPs - 1
  If addrs(i) <> "" Then
    StdOut.WriteLine "0 " & addrs(i)
    Wscript.Quit 1
  End If
Next
If reboot_required Then StdOut.WriteLine "2"

Function IsNetIDSame(adapterIP, adapterMask, addIp, addMask, skipHostip)
  If hostip <> "" And skipHostip = False Then
    IsNetIDSame = (adapterIP = hostip)
  ElseIf adapterMask <> addMask Then
    IsNetIDSame = False
  Else
    IsNetIDSame = (NetId(adapterIP, adapterMask) = NetId(addIp, addMask))
  End If
End Function

Function NetId(ip, mask)
  ipParts = Split(ip, ".")
  maskParts = Split(mask, ".")
  factor = 1
  NetId = 0
  For k = UBound(ipParts) To 0 Step -1
    NetId = NetId + factor * (CLng(ipParts(k)) And CLng(maskParts(k)))
    factor = factor * 256
  Next
End Function

Function IsIPV6Address(address)
  IsIPV6Address = (InStr(address, ":") > 0)
End Function

WScript.Quit 0
