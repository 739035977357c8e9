dnscmd 10.62.0.53 /RecordDelete ha.test NODE1 A  10.0.0.1 /f 
dnscmd 10.62.0.53 /RecordAdd ha.test NODE1 300 A  10.0.0.1
dnscmd 10.62.0.53 /RecordDelete ha.test NODE1 A  10.0.0.2 /f 
dnscmd 10.62.0.53 /RecordAdd ha.test NODE1 0 A  10.0.0.2
