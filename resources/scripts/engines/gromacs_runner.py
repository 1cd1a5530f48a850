"""GROMACS runner for protein molecular dynamics: topology, solvation,
neutralisation, minimisation, position-restrained NVT then NPT equilibration
(each for the configured equilibration time, in outputs/01_preparation as
nvt.* and npt.*), and NPT production continued from the NPT state, with
periodic checkpoints; or the continuation of a production run from a
checkpoint of a recovery bundle.

Production lives in outputs/02_simulation as prod.tpr, prod.cpt and
prod_prev.cpt (mdrun keeps the previous checkpoint beside the current one):
the files that the control plane captures when a run fails and hands back in
recovery/ for a retry."""

import os
import re
import shutil

from execution import utils

WORKFLOW_ID = "protein.basic_md"
TIMESTEP_PS = 0.002
WATER_MODEL = "tip3p"
# gen-seed is a C int; ld-seed accepts more, but one seed for both keeps the
# record simple. -1 would ask GROMACS for a random seed, so it is excluded.
SEED_RANGE = (0, 2147483647)
# For tests and diagnostics: checkpoint more often than the policy's whole
# minutes allow.
CHECKPOINT_OVERRIDE = "QUVELA_GROMACS_CHECKPOINT_MINUTES"
# An mdrun -cpt interval (minutes, about 1,900 years) that no run reaches.
NO_PERIODIC_CHECKPOINT_MINUTES = "1e9"
# Steepest-descent steps at most, before equilibration.
EM_STEPS = 500

GMX_ENVIRONMENT = {
    # No "#name.1#" backups: every file under outputs keeps a portable name.
    "GMX_MAXBACKUP": "-1",
    "GMX_NO_QUOTES": "1",
}


# Where tools/install-deps puts the GROMACS it builds on a machine whose CPU
# cannot run Debian's (GROMACS's own default install prefix). A gmx on PATH
# comes first, so that a user's or a cluster module's GROMACS is the one used.
FIXED_PREFIX_GMX = "/usr/local/gromacs/bin/gmx"


def _candidates():
    found, seen = [], set()
    for name in (utils.find_executable("gmx"), FIXED_PREFIX_GMX):
        if name is None or not os.path.isfile(name) or not os.access(name, os.X_OK):
            continue
        real = os.path.realpath(name)
        if real not in seen:
            seen.add(real)
            found.append(real)
    return found


def requirements(config):
    candidates = _candidates()
    return [("executable", candidates[0] if candidates else "gmx", "GROMACS")]


def cpu_reports_rdtscp():
    """Whether the CPU reports the rdtscp instruction, or None when unknown."""
    try:
        with open("/proc/cpuinfo", "rb") as handle:
            for line in handle:
                if line.startswith(b"flags"):
                    return b"rdtscp" in line.split(b":", 1)[-1].split()
    except OSError:
        pass
    return None


def _gmx():
    """The first GROMACS that can run mdrun here, with its facts.

    A build with RDTSCP usage enabled refuses to start mdrun on a CPU that
    does not report the instruction (Debian's on some virtual machines); such
    a build is passed over for the next one."""
    refused, broken = [], []
    for gmx in _candidates():
        try:
            facts = engine_facts(gmx)
        except utils.WorkflowFailure as failure:
            broken.append(str(failure))
            continue
        if facts["rdtscp"] == "enabled" and cpu_reports_rdtscp() is False:
            refused.append(gmx)
            continue
        return gmx, facts
    if refused:
        raise utils.WorkflowFailure(
            WORKFLOW_ID + ": " + ", ".join(refused) + " needs the rdtscp instruction, which this CPU does not "
            "report; mdrun cannot run on this computer (tools/install-deps builds a GROMACS without it into "
            + os.path.dirname(os.path.dirname(FIXED_PREFIX_GMX)) + ")",
            utils.EXIT_ENGINE_UNAVAILABLE,
        )
    if broken:
        raise utils.WorkflowFailure("; ".join(broken), utils.EXIT_ENGINE_UNAVAILABLE)
    raise utils.WorkflowFailure(WORKFLOW_ID + ": GROMACS (gmx) is neither on PATH nor in "
                                + os.path.dirname(FIXED_PREFIX_GMX), utils.EXIT_ENGINE_UNAVAILABLE)


def engine_facts(gmx):
    """Version, GPU support, SIMD level and RDTSCP usage as `gmx --version`
    reports them."""
    import subprocess

    completed = subprocess.run([gmx, "--version"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, env=dict(os.environ, **GMX_ENVIRONMENT))
    text = completed.stdout.decode("utf-8", "replace")
    facts = {}
    for line in text.splitlines():
        if ":" in line:
            key, _, value = line.partition(":")
            facts[key.strip().lower()] = value.strip()
    version = facts.get("gromacs version")
    if completed.returncode != 0 or not version:
        raise utils.WorkflowFailure(WORKFLOW_ID + ": " + gmx + " --version did not report a GROMACS version",
                                    utils.EXIT_ENGINE_UNAVAILABLE)
    return {
        "version": version,
        "gpu_support": facts.get("gpu support", "disabled"),
        "simd": facts.get("simd instructions", "unknown"),
        "data_prefix": facts.get("data prefix", ""),
        "rdtscp": facts.get("rdtscp usage", "unknown").lower(),
    }


def _forcefield(config, facts):
    name = config.get("forcefield", "amber99sb-ildn")
    top = os.path.join(facts["data_prefix"], "share", "gromacs", "top")
    available = sorted(entry[:-3] for entry in os.listdir(top) if entry.endswith(".ff")) if os.path.isdir(top) else []
    if available and name not in available:
        raise utils.WorkflowFailure(
            WORKFLOW_ID + ": GROMACS has no force field " + repr(name) + "; installed: " + ", ".join(available),
            utils.EXIT_CONFIGURATION,
        )
    return name


def _steps(nanoseconds):
    return max(1, int(round(nanoseconds * 1000.0 / TIMESTEP_PS)))


def _output_interval(steps):
    interval = max(1, steps // 50)
    if interval >= 100:
        interval -= interval % 100
    return interval


def _checkpoint_minutes(config):
    policy = config.get("checkpoint_policy") or {}
    if policy.get("mode") != "periodic":
        return None
    override = os.environ.get(CHECKPOINT_OVERRIDE)
    if override:
        return utils.finite_number(float(override), CHECKPOINT_OVERRIDE, 0.0)
    return utils.finite_number(policy.get("interval_minutes"), "checkpoint_policy.interval_minutes", 0.0)


def _threads():
    """OpenMP threads per mdrun and the setting they come from. mdrun refuses
    an -ntomp that differs from an inherited OMP_NUM_THREADS, so that one,
    when set, is the count passed."""
    return utils.thread_settings()


def _mdp(settings):
    return "".join("%-24s = %s\n" % (key, value) for key, value in settings)


def _common(temperature, seed):
    return [
        ("integrator", "md"),
        ("dt", repr(TIMESTEP_PS)),
        ("cutoff-scheme", "Verlet"),
        ("coulombtype", "PME"),
        ("rcoulomb", "1.0"),
        ("rvdw", "1.0"),
        ("DispCorr", "EnerPres"),
        ("constraints", "h-bonds"),
        ("constraint-algorithm", "lincs"),
        ("tcoupl", "V-rescale"),
        ("tc-grps", "Protein Non-Protein"),
        ("tau-t", "0.1 0.1"),
        ("ref-t", "%r %r" % (temperature, temperature)),
        ("ld-seed", str(seed)),
        ("pbc", "xyz"),
    ]


def _barostat():
    return [("pcoupl", "C-rescale"), ("pcoupltype", "isotropic"), ("tau-p", "2.0"), ("ref-p", "1.0"),
            ("compressibility", "4.5e-5")]


def _outputs(steps):
    interval = _output_interval(steps)
    return [
        ("nstxout-compressed", str(interval)),
        ("nstenergy", str(interval)),
        ("nstlog", str(interval)),
        ("nstcalcenergy", str(min(100, interval))),
    ]


def checkpoint_step(gmx, checkpoint, cwd):
    """The step at which a checkpoint was written, or None when GROMACS
    cannot read it."""
    import subprocess

    completed = subprocess.run([gmx, "dump", "-cp", checkpoint], cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               env=dict(os.environ, **GMX_ENVIRONMENT))
    if completed.returncode != 0:
        return None
    found = re.search(rb"^\s*step\s*=\s*(\d+)\s*$", completed.stdout, re.MULTILINE)
    return int(found.group(1)) if found else None


_STEP = re.compile(rb"(?:^|[\r\n])\s*step[= ]\s*(\d+)", re.IGNORECASE)
_OPENMP_THREADS = re.compile(rb"^Using (\d+) OpenMP threads?\b", re.MULTILINE)


def _last_step(log_path):
    """The last step mdrun -v wrote to its output, or None."""
    try:
        with open(log_path, "rb") as handle:
            handle.seek(0, os.SEEK_END)
            handle.seek(max(0, handle.tell() - 4096))
            tail = handle.read()
    except OSError:
        return None
    found = _STEP.findall(tail)
    return int(found[-1]) if found else None


def _mdrun(gmx, name, cwd, progress, extra=()):
    """One mdrun of name.tpr in cwd with its output in mdrun-<name>.log and
    its progress reported while it runs; answers the number of OpenMP
    threads mdrun said it used."""
    log_name = "mdrun-" + name + ".log"
    threads, _ = _threads()
    # -v writes the current step every -stepout steps.
    stepout = max(1, min(1000, progress.total // 200))
    argv = [gmx, "mdrun", "-deffnm", name, "-ntmpi", "1", "-ntomp", str(threads), "-pin", "off",
            "-v", "-stepout", str(stepout)] + list(extra)

    def watch(log_path):
        step = _last_step(log_path)
        if step is not None:
            progress.update(step)

    try:
        utils.run_engine(WORKFLOW_ID, argv, cwd, log_name, environment=GMX_ENVIRONMENT, watch=watch)
    except utils.WorkflowFailure:
        try:
            with open(os.path.join(cwd, log_name), "rb") as handle:
                refused = b"compiled to use the rdtscp CPU instruction" in handle.read()
        except OSError:
            refused = False
        if refused:
            raise utils.WorkflowFailure(
                WORKFLOW_ID + ": this GROMACS build needs the rdtscp instruction, which this CPU does not "
                "report; mdrun cannot run on this computer (" + log_name + ")",
                utils.EXIT_ENGINE_UNAVAILABLE,
            )
        raise
    with open(os.path.join(cwd, log_name), "rb") as handle:
        reported = _OPENMP_THREADS.search(handle.read())
    return int(reported.group(1)) if reported else None


def _prepare(config, context, gmx, facts, seed, temperature):
    env = GMX_ENVIRONMENT
    prep = os.path.join(context["output"], "01_preparation")
    forcefield = _forcefield(config, facts)
    shutil.copyfile(context["prepared_structure"], os.path.join(prep, "input.pdb"))
    utils.run_engine(WORKFLOW_ID, [gmx, "pdb2gmx", "-f", "input.pdb", "-o", "processed.gro", "-p", "topol.top",
                                   "-i", "posre.itp", "-ff", forcefield, "-water", WATER_MODEL, "-ignh"],
                     prep, "pdb2gmx.log", environment=env)
    utils.run_engine(WORKFLOW_ID, [gmx, "editconf", "-f", "processed.gro", "-o", "boxed.gro", "-c", "-d", "1.0",
                                   "-bt", "dodecahedron"], prep, "editconf.log", environment=env)
    utils.run_engine(WORKFLOW_ID, [gmx, "solvate", "-cp", "boxed.gro", "-cs", "spc216.gro", "-o", "solvated.gro",
                                   "-p", "topol.top"], prep, "solvate.log", environment=env)
    with open(os.path.join(prep, "ions.mdp"), "w") as handle:
        handle.write(_mdp([("integrator", "steep"), ("nsteps", "0"), ("cutoff-scheme", "Verlet"),
                           ("coulombtype", "PME"), ("rcoulomb", "1.0"), ("rvdw", "1.0")]))
    utils.run_engine(WORKFLOW_ID, [gmx, "grompp", "-f", "ions.mdp", "-c", "solvated.gro", "-p", "topol.top",
                                   "-o", "ions.tpr", "-po", "ions-out.mdp", "-maxwarn", "1"],
                     prep, "grompp-ions.log", environment=env)
    utils.run_engine(WORKFLOW_ID, [gmx, "genion", "-s", "ions.tpr", "-o", "ionized.gro", "-p", "topol.top",
                                   "-pname", "NA", "-nname", "CL", "-neutral", "-seed", str(seed)],
                     prep, "genion.log", stdin_text="SOL\n", environment=env)
    with open(os.path.join(prep, "em.mdp"), "w") as handle:
        handle.write(_mdp([("integrator", "steep"), ("emtol", "1000.0"), ("emstep", "0.01"), ("nsteps", str(EM_STEPS)),
                           ("cutoff-scheme", "Verlet"), ("coulombtype", "PME"), ("rcoulomb", "1.0"),
                           ("rvdw", "1.0"), ("pbc", "xyz")]))
    utils.run_engine(WORKFLOW_ID, [gmx, "grompp", "-f", "em.mdp", "-c", "ionized.gro", "-p", "topol.top",
                                   "-o", "em.tpr", "-po", "em-out.mdp"], prep, "grompp-em.log", environment=env)
    minimisation = utils.Progress("Minimisation", EM_STEPS)
    _mdrun(gmx, "em", prep, minimisation)
    minimisation.finish(_last_step(os.path.join(prep, "mdrun-em.log")))
    equilibration = _steps(utils.finite_number(config.get("equilibration_ns", 0.1), "equilibration_ns", 0.0))
    restrained = [("define", "-DPOSRES"), ("nsteps", str(equilibration))] + _common(temperature, seed) \
        + _outputs(equilibration)
    # NVT brings the solvent to temperature around the restrained protein
    # with fresh velocities; NPT then lets the box density settle, from the
    # NVT state, before production.
    phases = [
        ("nvt", "em", restrained + [("pcoupl", "no"), ("continuation", "no"), ("gen-vel", "yes"),
                                    ("gen-temp", repr(temperature)), ("gen-seed", str(seed))]),
        # Restraint reference positions follow the box's centre of mass as
        # the barostat scales it (absolute ones would pull against it).
        ("npt", "nvt", restrained + _barostat() + [("refcoord-scaling", "com"), ("continuation", "yes"),
                                                   ("gen-vel", "no")]),
    ]
    for name, start, settings in phases:
        with open(os.path.join(prep, name + ".mdp"), "w") as handle:
            handle.write(_mdp(settings))
        argv = [gmx, "grompp", "-f", name + ".mdp", "-c", start + ".gro", "-r", start + ".gro", "-p", "topol.top",
                "-o", name + ".tpr", "-po", name + "-out.mdp"]
        if start != "em":
            argv += ["-t", start + ".cpt"]
        utils.run_engine(WORKFLOW_ID, argv, prep, "grompp-" + name + ".log", environment=env)
        progress = utils.Progress(name.upper() + " equilibration", equilibration, TIMESTEP_PS)
        _mdrun(gmx, name, prep, progress)
        progress.finish(equilibration)
    return equilibration, forcefield


def _grompp_production(config, context, gmx, seed, temperature):
    sim = os.path.join(context["output"], "02_simulation")
    production = _steps(utils.finite_number(config.get("duration_ns", 10.0), "duration_ns", 0.0))
    with open(os.path.join(sim, "prod.mdp"), "w") as handle:
        handle.write(_mdp([("nsteps", str(production))] + _common(temperature, seed) + _outputs(production)
                          + _barostat() + [("continuation", "yes"), ("gen-vel", "no")]))
    prep = os.path.join("..", "01_preparation")
    utils.run_engine(WORKFLOW_ID, [gmx, "grompp", "-f", "prod.mdp", "-c", os.path.join(prep, "npt.gro"),
                                   "-t", os.path.join(prep, "npt.cpt"), "-p", os.path.join(prep, "topol.top"),
                                   "-o", "prod.tpr", "-po", "prod-out.mdp"],
                     sim, "grompp-prod.log", environment=GMX_ENVIRONMENT)
    return production


def _mdrun_production(config, gmx, sim, resume, progress):
    minutes = _checkpoint_minutes(config)
    # A negative interval turns checkpoints off altogether, the final one
    # too, and the final step is read from it: without a periodic policy the
    # interval is one that never comes, so that only the final one is written.
    extra = ["-cpt", repr(minutes) if minutes is not None else NO_PERIODIC_CHECKPOINT_MINUTES]
    if resume:
        # The recovery bundle carries no earlier trajectory to append to: the
        # continuation writes its own prod.partNNNN files.
        extra += ["-cpi", "prod.cpt", "-noappend"]
    return _mdrun(gmx, "prod", sim, progress, extra)


def _run_input_value(gmx, sim, name, pattern, what):
    import subprocess

    completed = subprocess.run([gmx, "dump", "-s", "prod.tpr"], cwd=sim, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=dict(os.environ, **GMX_ENVIRONMENT))
    found = re.search(rb"^\s*" + name + rb"\s*=\s*(" + pattern + rb")\s*$", completed.stdout, re.MULTILINE)
    if completed.returncode != 0 or not found:
        raise utils.WorkflowFailure(WORKFLOW_ID + ": the production run input does not state its " + what,
                                    utils.EXIT_ENGINE_FAILED)
    return found.group(1).decode("ascii")


def _nsteps(gmx, sim):
    return int(_run_input_value(gmx, sim, rb"nsteps", rb"\d+", "step count"))


def _start_time_ps(gmx, sim):
    """The time at which production starts on the engine's clock: grompp
    carries the equilibration's end over from its checkpoint."""
    return float(_run_input_value(gmx, sim, rb"tinit", rb"[-+0-9.eE]+", "start time"))


# Energy terms of production and how they are plotted.
ENERGY_SERIES = (
    ("potential_energy", "Potential", "potential energy (kJ/mol)", "Potential energy"),
    ("temperature", "Temperature", "temperature (K)", "Temperature"),
    ("pressure", "Pressure", "pressure (bar)", "Pressure"),
    ("density", "Density", "density (kg/m^3)", "Density"),
)


def read_xvg(path):
    """The legends and rows of numbers of a GROMACS .xvg file."""
    legends, rows = {}, []
    with open(path, "r", encoding="utf-8", errors="replace") as handle:
        for line in handle:
            found = re.match(r'^@\s+s(\d+)\s+legend\s+"(.*)"', line)
            if found:
                legends[int(found.group(1))] = found.group(2)
            elif line.strip() and not line.startswith(("#", "@")):
                rows.append([float(v) for v in line.split()])
    return legends, rows


def energy_series(gmx, sim, start_time_ps):
    """Production's energy, temperature, pressure and density over its time
    from mdrun's energy files, through gmx energy."""
    parts = sorted(n for n in os.listdir(sim) if re.match(r"^prod(\.part\d{4})?\.edr$", n))
    terms = [term for _, term, _, _ in ENERGY_SERIES]
    series = {}
    for number, part in enumerate(parts):
        output = "energy-%d.xvg" % number
        try:
            utils.run_engine(WORKFLOW_ID, [gmx, "energy", "-f", part, "-o", output], sim, "energy.log",
                             stdin_text="\n".join(terms) + "\n\n", environment=GMX_ENVIRONMENT)
            legends, rows = read_xvg(os.path.join(sim, output))
        except (utils.WorkflowFailure, OSError, ValueError) as error:
            # The plots are lost, not the run: its trajectory and numbers stand.
            utils.say("Analysis: the energy series of " + part + " could not be read (" + str(error) + ")")
            return {}
        finally:
            if os.path.exists(os.path.join(sim, output)):
                os.unlink(os.path.join(sim, output))
        for name, term, label, title in ENERGY_SERIES:
            column = next((i + 1 for i, legend in legends.items() if legend.split(" (")[0] == term), None)
            if column is None:
                continue
            entry = series.setdefault(name, {"time_ns": [], "values": [], "label": label, "title": title})
            for row in rows:
                entry["time_ns"].append((row[0] - start_time_ps) / 1000.0)
                entry["values"].append(row[column])
    return series


def _production_trajectory(sim):
    """The trajectory files of this execution, oldest part first."""
    names = sorted(n for n in os.listdir(sim) if re.match(r"^prod(\.part\d{4})?\.xtc$", n))
    return [os.path.join(sim, n) for n in names]


def _select_candidate(resume, gmx, sim):
    """Copy the first usable candidate of recovery/resume.json into place as
    prod.tpr and prod.cpt; the candidates passed over are reported."""
    rejected = []
    for candidate in resume["candidates"]:
        label = str(candidate.get("label"))
        try:
            checkpoint = _recovery_file(candidate.get("checkpoint_path"))
            run_input = _recovery_file(candidate.get("run_input_path"))
            usable = (
                utils.sha256_file(checkpoint) == str(candidate.get("checkpoint_sha256", "")).lower()
                and utils.sha256_file(run_input) == str(candidate.get("run_input_sha256", "")).lower()
            )
        except (OSError, ValueError):
            usable = False
        if usable:
            shutil.copyfile(run_input, os.path.join(sim, "prod.tpr"))
            shutil.copyfile(checkpoint, os.path.join(sim, "prod.cpt"))
            step = checkpoint_step(gmx, "prod.cpt", sim)
            if step is not None:
                return candidate, step, rejected, utils.sha256_file(checkpoint)
            os.unlink(os.path.join(sim, "prod.tpr"))
            os.unlink(os.path.join(sim, "prod.cpt"))
        rejected.append(label)
    raise utils.WorkflowFailure(
        WORKFLOW_ID + ": no recovery candidate is usable (" + ", ".join(rejected) + "); retry without recovery",
        utils.EXIT_ENGINE_FAILED,
    )


def _recovery_file(path):
    if not isinstance(path, str) or not path.startswith("recovery/") or ".." in path.split("/"):
        raise ValueError("recovery candidate path is not inside recovery/")
    if os.path.islink(path) or not os.path.isfile(path):
        raise ValueError("recovery candidate is not a regular file")
    return path


def run(config, context):
    _threads()  # an unusable thread setting fails before any work
    gmx, facts = _gmx()
    gpu = bool(config.get("gpu", False))
    if gpu and facts["gpu_support"].lower() in ("disabled", "none", ""):
        raise utils.WorkflowFailure(
            WORKFLOW_ID + ": a GPU was requested but this GROMACS was built without GPU support",
            utils.EXIT_ENGINE_UNAVAILABLE,
        )
    seed = utils.fold_seed(config.get("random_seed", 0), *SEED_RANGE)
    temperature = utils.finite_number(config.get("temperature", 298.0), "temperature", 0.0)
    sim = os.path.join(context["output"], "02_simulation")
    os.makedirs(sim, exist_ok=True)
    resume = context.get("resume")
    record = {}
    if resume is None:
        equilibration, forcefield = _prepare(config, context, gmx, facts, seed, temperature)
        production = _grompp_production(config, context, gmx, seed, temperature)
        first_step = 0
        # equilibration_steps: those of each phase.
        record.update({"resumed": False, "forcefield": forcefield, "equilibration_steps": equilibration,
                       "equilibration_phases": ["NVT", "NPT"]})
    else:
        candidate, first_step, rejected, digest = _select_candidate(resume, gmx, sim)
        production = _nsteps(gmx, sim)
        record.update({
            "resumed": True,
            "resume_candidate_label": candidate.get("label"),
            "resume_checkpoint_sha256": digest,
            "rejected_resume_candidates": rejected,
            "resume_source_attempt_id": resume.get("source_attempt_id"),
            "forcefield": config.get("forcefield", "amber99sb-ildn"),
        })
    progress = utils.Progress("Production", production, TIMESTEP_PS, first_step=first_step)
    threads = _mdrun_production(config, gmx, sim, resume is not None, progress)
    final_step = checkpoint_step(gmx, "prod.cpt", sim)
    if final_step is None:
        raise utils.WorkflowFailure(WORKFLOW_ID + ": mdrun left no readable final checkpoint", utils.EXIT_ENGINE_FAILED)
    progress.finish(final_step)
    accelerator = "CPU (" + facts["simd"] + ")"
    record.update(utils.engine_record("gromacs", facts["version"], gmx, accelerator, utils.host_platform()))
    minutes = _checkpoint_minutes(config)
    record.update({
        "engine_seed": seed,
        "water_model": WATER_MODEL,
        "temperature_K": temperature,
        "timestep_ps": TIMESTEP_PS,
        "production_steps": production,
        "first_step": first_step,
        "final_step": final_step,
        "simulated_time_ns": final_step * TIMESTEP_PS / 1000.0,
        "checkpoint_interval_minutes": minutes,
        "threads": threads,
        "thread_setting": _threads()[1],
        "checkpoint_files": [n for n in ("prod.cpt", "prod_prev.cpt") if os.path.isfile(os.path.join(sim, n))],
    })
    start_time_ps = _start_time_ps(gmx, sim)
    context["engine_series"] = energy_series(gmx, sim, start_time_ps)
    context.setdefault("software", []).append(utils.software_record("GROMACS", facts["version"], gmx))
    context["simulation"] = record
    context["trajectory"] = {
        "start_time_ps": start_time_ps,
        "engine": "gromacs",
        "gmx": gmx,
        "directory": os.path.abspath(sim),
        "run_input": os.path.abspath(os.path.join(sim, "prod.tpr")),
        "parts": [os.path.abspath(p) for p in _production_trajectory(sim)],
    }
