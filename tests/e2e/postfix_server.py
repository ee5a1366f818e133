"""A real Postfix with Cyrus SASL on loopback for the mail tests, built from a
scratch folder: its own config, queue and data directories, a sasldb with one
test user, a test CA and a server certificate made with openssl, and virtual
delivery into a Maildir under the same folder.

    with PostfixServer(["ivan", "olga"]) as mta:
        mta.port("plain")         # STARTTLS offered, AUTH offered before TLS too
        mta.port("tls-auth-only") # AUTH listed only after STARTTLS
        mta.port("login")         # only LOGIN offered
        mta.port("cram-md5")      # only CRAM-MD5 offered
        mta.port("smtps")         # TLS from the first byte (465-style)
        mta.port("wrong-name")    # a certificate for another host name
        mta.port("no-tls")        # no STARTTLS; PLAIN, LOGIN and CRAM-MD5 offered
        mta.port("no-tls-plain")  # no STARTTLS; only PLAIN and LOGIN offered
        mta.ca_file               # the CA that signed the server certificates
        mta.wait_for_message("ivan")  # bytes of the first message to ivan@example.com

Each mailbox named at the start is an address @example.com with a Maildir
of its own, so each test can write to a mailbox that no other test uses.

Postfix's master must be started by root (its `postfix` command refuses any
other user), so where the tests do not run as root the fixture skips them;
every daemon then runs as the unprivileged `postfix` account, and everything
else stays in the scratch folder and on loopback. `stop` ends the master and
makes sure that none of its processes is left.
"""
import os
import pathlib
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

USER = "hr"
DOMAIN = "example.com"
LOGIN = f"{USER}@{DOMAIN}"
PASSWORD = "Pa55-w0rd-for-tests"
SERVICES = ["plain", "tls-auth-only", "login", "cram-md5", "smtps", "wrong-name", "no-tls", "no-tls-plain"]

POSTFIX = "/usr/sbin/postfix"
SASLPASSWD = "/usr/sbin/saslpasswd2"
OPENSSL = "/usr/bin/openssl"


class Unavailable(Exception):
    """Postfix cannot start here; the message says why."""


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _run(args, **kw):
    done = subprocess.run(args, capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL, **kw)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, args))}: {done.stderr.strip() or done.stdout.strip()}")
    return done


def make_ca(folder, name):
    """A self-signed CA in `folder`: returns (cert path, key path)."""
    key, cert = folder / f"{name}.key", folder / f"{name}.pem"
    _run([OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
          "-subj", f"/CN={name}", "-keyout", key, "-out", cert,
          "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    return cert, key


def make_server_cert(folder, ca_cert, ca_key, name="server", alt="IP:127.0.0.1,DNS:localhost"):
    """A server certificate for the names `alt` signed by the CA."""
    key, csr, cert = folder / f"{name}.key", folder / f"{name}.csr", folder / f"{name}.pem"
    ext = folder / f"{name}.ext"
    ext.write_text(f"subjectAltName={alt}\n"
                   "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    _run([OPENSSL, "req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}",
          "-keyout", key, "-out", csr])
    _run([OPENSSL, "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
          "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", cert])
    return cert, key


class PostfixServer:
    """`root`: a scratch folder of its own, created when not given (and then
    removed by `stop`); every folder above it must be open to the postfix
    account."""

    def __init__(self, mailboxes, root=None):
        self.mailboxes = list(mailboxes)
        self._own_root = root is None
        self.root = pathlib.Path(root or tempfile.mkdtemp(prefix="staffsync-postfix-"))
        self.conf = self.root / "conf"
        self.queue = self.root / "queue"
        self.data = self.root / "data"
        self.mail = self.root / "mail"
        self.tls = self.root / "tls"
        self.ports = {name: _free_port() for name in SERVICES}
        self.ca_file = None
        self.log_file = self.root / "maillog"
        self._started = False

    def port(self, service):
        return self.ports[service]

    # --- set-up -----------------------------------------------------------

    def _check_platform(self):
        for tool in (POSTFIX, SASLPASSWD, OPENSSL):
            if not os.access(tool, os.X_OK):
                raise Unavailable(f"{tool} is not installed (scripts/install-deps installs it)")
        if os.geteuid() != 0:
            raise Unavailable("Postfix's master can only be started by root; run the tests as root")
        try:
            self.owner = pwd.getpwnam("postfix")
        except KeyError:
            raise Unavailable("there is no 'postfix' account (install the postfix package)")
        if not list(pathlib.Path("/usr/lib").glob("*/sasl2/libcrammd5.so*")):
            raise Unavailable("the Cyrus SASL mechanisms are missing (install libsasl2-modules)")
        for folder in self.root.parents:
            if not folder.stat().st_mode & 0o001:
                raise Unavailable(f"{folder} is closed to the postfix account; "
                                  "set TMPDIR to a folder that others may enter")

    def _write_config(self):
        for d in (self.conf, self.queue, self.data, self.mail, self.tls, self.conf / "sasl"):
            d.mkdir(parents=True, exist_ok=True)
        # The daemons run as the postfix account and read or write below here.
        self.root.chmod(0o755)
        uid, gid = self.owner.pw_uid, self.owner.pw_gid
        for d in (self.data, self.mail):
            os.chown(d, uid, gid)

        self.ca_file, ca_key = make_ca(self.tls, "staffsync-test-ca")
        cert, key = make_server_cert(self.tls, self.ca_file, ca_key)
        other_cert, other_key = make_server_cert(self.tls, self.ca_file, ca_key, "other",
                                                 "DNS:mail.other.test")
        for k in (key, other_key):
            k.chmod(0o600)

        sasldb = self.conf / "sasl" / "sasldb2"
        subprocess.run([SASLPASSWD, "-f", str(sasldb), "-p", "-c", "-u", DOMAIN, USER],
                       input=PASSWORD, text=True, capture_output=True, check=True, timeout=30)
        os.chown(sasldb, 0, gid)
        sasldb.chmod(0o640)
        for name, mechs in (("smtpd", "PLAIN LOGIN CRAM-MD5"), ("smtpd-login", "LOGIN"),
                            ("smtpd-cram", "CRAM-MD5"), ("smtpd-plain", "PLAIN LOGIN")):
            (self.conf / "sasl" / f"{name}.conf").write_text(
                "pwcheck_method: auxprop\nauxprop_plugin: sasldb\n"
                f"sasldb_path: {sasldb}\nmech_list: {mechs}\n")

        (self.conf / "vmailbox").write_text(
            "".join(f"{box}@{DOMAIN} {DOMAIN}/{box}/\n" for box in self.mailboxes))

        main = f"""\
compatibility_level = 3.6
config_directory = {self.conf}
queue_directory = {self.queue}
data_directory = {self.data}
mail_owner = {self.owner.pw_name}
maillog_file = {self.log_file}
maillog_file_prefixes = {self.root}
myhostname = mail.staffsync.test
mydomain = staffsync.test
myorigin = $myhostname
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_client_restrictions =
smtpd_helo_restrictions =
smtpd_relay_restrictions = permit_sasl_authenticated, reject
smtpd_recipient_restrictions = permit_sasl_authenticated, reject
virtual_mailbox_domains = {DOMAIN}
virtual_mailbox_maps = texthash:{self.conf}/vmailbox
virtual_mailbox_base = {self.mail}
virtual_uid_maps = static:{self.owner.pw_uid}
virtual_gid_maps = static:{self.owner.pw_gid}
virtual_minimum_uid = 1
smtpd_sasl_auth_enable = yes
smtpd_sasl_type = cyrus
smtpd_sasl_path = smtpd
cyrus_sasl_config_path = {self.conf}/sasl
smtpd_sasl_security_options = noanonymous
smtpd_tls_cert_file = {cert}
smtpd_tls_key_file = {key}
smtpd_tls_security_level = may
smtpd_tls_loglevel = 1
smtpd_tls_received_header = yes
smtp_tls_security_level = none
biff = no
append_dot_mydomain = no
alias_maps =
alias_database =
local_recipient_maps =
relayhost =
message_size_limit = 10240000
"""
        (self.conf / "main.cf").write_text(main)

        def service(port, *options):
            opts = "".join(f"\n  -o {o}" for o in options)
            return f"127.0.0.1:{port} inet n - n - - smtpd{opts}\n"

        master = (
            service(self.ports["plain"])
            + service(self.ports["tls-auth-only"], "smtpd_tls_auth_only=yes")
            + service(self.ports["login"], "smtpd_sasl_path=smtpd-login")
            + service(self.ports["cram-md5"], "smtpd_sasl_path=smtpd-cram")
            + service(self.ports["smtps"], "smtpd_tls_wrappermode=yes")
            + service(self.ports["wrong-name"], f"smtpd_tls_cert_file={other_cert}",
                      f"smtpd_tls_key_file={other_key}")
            + service(self.ports["no-tls"], "smtpd_tls_security_level=none")
            + service(self.ports["no-tls-plain"], "smtpd_tls_security_level=none",
                      "smtpd_sasl_path=smtpd-plain")
            + """\
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       local
virtual   unix  -       n       n       -       -       virtual
lmtp      unix  -       -       n       -       -       lmtp
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
""")
        (self.conf / "master.cf").write_text(master)

    def start(self):
        self._check_platform()
        self._write_config()
        # The postfix command writes its reasons to standard error only when
        # that is a terminal; `script` gives it one.
        done = subprocess.run(["script", "-qec", f"{POSTFIX} -c {self.conf} start", "/dev/null"],
                              capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            raise RuntimeError(f"postfix did not start: {done.stdout.strip()}\nlog:\n{self.log()}")
        self._started = True
        deadline = time.monotonic() + 20
        for name, port in self.ports.items():
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        self.stop()
                        raise RuntimeError(f"postfix's {name} listener on port {port} never opened; "
                                          f"log:\n{self.log()}")
                    time.sleep(0.1)
        return self

    def _master_pid(self):
        try:
            return int((self.queue / "pid" / "master.pid").read_text().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def stop(self):
        try:
            self._stop_master()
        finally:
            if self._own_root:
                shutil.rmtree(self.root, ignore_errors=True)

    def _stop_master(self):
        if not self._started:
            return
        self._started = False
        pid = self._master_pid()
        children = _children(pid) if pid else []
        subprocess.run([POSTFIX, "-c", str(self.conf), "stop"], capture_output=True,
                       timeout=60, stdin=subprocess.DEVNULL)
        if pid is None:
            return
        deadline = time.monotonic() + 15
        while _alive(pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        if _alive(pid):
            os.kill(pid, signal.SIGKILL)
        # Daemons the master had started and that outlived it.
        for child in children + _children(pid):
            if _alive(child) and _is_postfix_daemon(child):
                os.kill(child, signal.SIGKILL)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # --- reading back -----------------------------------------------------

    def log(self):
        try:
            return self.log_file.read_text(errors="replace")
        except OSError:
            return ""

    def messages(self, box):
        new = self.mail / DOMAIN / box / "new"
        return sorted(new.iterdir()) if new.is_dir() else []

    def wait_for_message(self, box, timeout=20):
        """The bytes of the first message delivered to `box`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.messages(box)
            if found:
                return found[0].read_bytes()
            time.sleep(0.1)
        raise AssertionError(f"no message delivered to {box} within {timeout} s; log:\n{self.log()}")


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie still answers signal 0.
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().split()[2] != "Z"
    except OSError:
        return False


def _is_postfix_daemon(pid):
    try:
        exe = os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return False
    return exe.startswith("/usr/lib/postfix/")


def _children(pid):
    out = []
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[1] == str(pid):
            out.append(int(stat.parent.name))
    return out
