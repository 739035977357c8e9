#!/usr/bin/env python3
"""Signs one query-API request with botocore's version 4 signer (a signer we did
not write) and sends it to the simulated endpoint; writes "<status>\n<body>" to
the output file.

botocore_sign.py PORT CA_FILE REGION SERVICE BODY OUT [--tamper]
--tamper changes one byte of the body after signing."""
import http.client
import ssl
import sys

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def main():
    port, ca_file, region, service, body, out = sys.argv[1:7]
    tamper = "--tamper" in sys.argv[7:]
    url = "https://127.0.0.1:%s/" % port
    request = AWSRequest(method="POST", url=url, data=body.encode(),
                         headers={"Content-Type": "application/x-www-form-urlencoded; charset=utf-8"})
    credentials = Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")
    SigV4Auth(credentials, service, region).add_auth(request)
    prepared = request.prepare()
    data = prepared.body
    if tamper:
        data = data[:-1] + (b"2" if data[-1:] != b"2" else b"3")
    context = ssl.create_default_context(cafile=ca_file)
    connection = http.client.HTTPSConnection("127.0.0.1", int(port), context=context, timeout=60)
    headers = dict(prepared.headers.items())
    headers["Content-Length"] = str(len(data))
    connection.request("POST", "/", body=data, headers=headers)
    answer = connection.getresponse()
    with open(out, "w") as f:
        f.write("%d\n%s" % (answer.status, answer.read().decode()))


if __name__ == "__main__":
    main()
