"""Debian's python3-kubernetes as the independent client of the Kubernetes
API stand-in: loads the kubeconfig given and does one thing, printing one
JSON object.

  kube_python_client.py KUBECONFIG '{"do": "job", "namespace": NS, "name": JOB}'
      {"name", "annotations", "labels", "active", "succeeded", "failed"}
  kube_python_client.py KUBECONFIG '{"do": "log", "namespace": NS, "pod": POD}'
      {"lines", "bytes", "seconds"}: the Pod's log read with timestamps
  kube_python_client.py KUBECONFIG '{"do": "cluster", "namespace": NS}'
      {"version", "nodes", "allowed"}: /version, the Nodes, a review
  kube_python_client.py KUBECONFIG '{"do": "exec", "namespace": NS, "pod": POD,
                                     "container": C, "command": [...], "stdin": TEXT}'
      {"stdout", "stderr", "status"}: the command run over the library's
      WebSocket exec (v4.channel.k8s.io), TEXT written to its standard input
Any request may add "headers" ({NAME: VALUE}, sent on every call) and
"proxy" (an http:// proxy URL) with "proxy_auth" ("user:password"), which
the REST calls and the WebSocket exec both use.
"""
import json
import sys
import time

import urllib3
from kubernetes import client, config
from kubernetes.stream import stream


def main():
    kubeconfig, request = sys.argv[1], json.loads(sys.argv[2])
    configuration = client.Configuration()
    config.load_kube_config(config_file=kubeconfig, client_configuration=configuration)
    if "proxy" in request:
        configuration.proxy = request["proxy"]
        if "proxy_auth" in request:
            configuration.proxy_headers = urllib3.make_headers(proxy_basic_auth=request["proxy_auth"])
    api = client.ApiClient(configuration)
    for name, value in request.get("headers", {}).items():
        api.set_default_header(name, value)
    namespace = request.get("namespace", "default")
    if request["do"] == "job":
        job = client.BatchV1Api(api).read_namespaced_job(request["name"], namespace)
        out = {"name": job.metadata.name, "annotations": job.metadata.annotations or {},
               "labels": job.metadata.labels or {}, "active": job.status.active,
               "succeeded": job.status.succeeded, "failed": job.status.failed}
    elif request["do"] == "log":
        started = time.perf_counter()
        text = client.CoreV1Api(api).read_namespaced_pod_log(request["pod"], namespace, timestamps=True)
        seconds = time.perf_counter() - started
        out = {"lines": len(text.splitlines()), "bytes": len(text.encode("utf-8")), "seconds": seconds}
    elif request["do"] == "cluster":
        version = client.VersionApi(api).get_code()
        nodes = client.CoreV1Api(api).list_node(limit=500)
        review = client.AuthorizationV1Api(api).create_self_subject_access_review(
            client.V1SelfSubjectAccessReview(spec=client.V1SelfSubjectAccessReviewSpec(
                resource_attributes=client.V1ResourceAttributes(
                    group="batch", resource="jobs", verb="create", namespace=namespace))))
        out = {"version": version.git_version, "nodes": [node.metadata.name for node in nodes.items],
               "allowed": review.status.allowed}
    elif request["do"] == "exec":
        session = stream(client.CoreV1Api(api).connect_get_namespaced_pod_exec, request["pod"], namespace,
                         container=request["container"], command=request["command"], stdin="stdin" in request,
                         stdout=True, stderr=True, tty=False, _preload_content=False)
        if "stdin" in request:
            session.write_stdin(request["stdin"])
        stdout, stderr = [], []
        while session.is_open():
            session.update(timeout=1)
            if session.peek_stdout():
                stdout.append(session.read_stdout())
            if session.peek_stderr():
                stderr.append(session.read_stderr())
        session.close()
        out = {"stdout": "".join(stdout), "stderr": "".join(stderr),
               "status": json.loads(session.read_channel(3) or "null")}
    else:
        raise SystemExit("unknown request")
    print(json.dumps(out, sort_keys=True))


if __name__ == "__main__":
    main()
