#!/usr/bin/env python3
"""Checks an EKS bearer token with botocore, independently of the program's own signer.

Reads a JSON list on standard input, each element an object with token, cluster, region,
access_key, secret_key and session_token (may be empty). Decodes each token, presigns the same STS
GetCallerIdentity request with botocore's SigV4QueryAuth at the token's own timestamp, and
compares the two URLs parameter by parameter. Prints "OK" per token when botocore produces the
same signature, else the differences; exits 1 when any token failed.
"""
import base64
import json
import sys
from urllib.parse import parse_qsl, urlsplit

from botocore.auth import SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

PREFIX = "k8s-aws-v1."


def check(item):
    token = item["token"]
    problems = []
    if not token.startswith(PREFIX):
        print("token lacks the k8s-aws-v1. prefix")
        return 1
    body = token[len(PREFIX):]
    if any(c in body for c in "=+/"):
        problems.append("token body is not unpadded URL-safe Base64")
    url = base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)).decode()
    parts = urlsplit(url)
    ours = dict(parse_qsl(parts.query, keep_blank_values=True))

    creds = Credentials(item["access_key"], item["secret_key"], item["session_token"] or None)
    auth = SigV4QueryAuth(creds, "sts", item["region"], expires=60)
    request = AWSRequest(
        method="GET",
        url=f"{parts.scheme}://{parts.netloc}/?Action=GetCallerIdentity&Version=2011-06-15",
        headers={"x-k8s-aws-id": item["cluster"]},
    )
    request.context["timestamp"] = ours.get("X-Amz-Date", "")
    auth._modify_request_before_signing(request)
    canonical = auth.canonical_request(request)
    string_to_sign = auth.string_to_sign(request, canonical)
    signature = auth.signature(string_to_sign, request)
    theirs = dict(parse_qsl(urlsplit(request.url).query, keep_blank_values=True))
    theirs["X-Amz-Signature"] = signature

    if parts.path != "/":
        problems.append(f"path {parts.path!r}, want '/'")
    for key in sorted(set(ours) | set(theirs)):
        if ours.get(key) != theirs.get(key):
            problems.append(f"{key}: token has {ours.get(key)!r}, botocore {theirs.get(key)!r}")
    if problems:
        print("\n".join(problems))
        print("botocore canonical request:\n" + canonical)
        return 1
    print("OK")
    return 0


def main():
    failed = 0
    for item in json.load(sys.stdin):
        failed |= check(item)
    return failed


if __name__ == "__main__":
    sys.exit(main())
