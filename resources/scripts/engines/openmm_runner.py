"""OpenMM runner for protein molecular dynamics: hydrogens and a neutralised
water box from OpenMM's Modeller, minimisation, NVT equilibration and NPT
production (Langevin middle integrator, Monte Carlo barostat), with the
trajectory as DCD beside the solvated system's PDB."""

import os
import time

from execution import utils

WORKFLOW_ID = "protein.basic_md"
TIMESTEP_PS = 0.002
# OpenMM seeds are C ints, and 0 asks OpenMM for a seed of its own choosing.
SEED_RANGE = (1, 2147483647)
# GROMACS-style names of the force fields that OpenMM ships, with their water.
FORCEFIELDS = {
    "amber99sb-ildn": ("amber99sbildn.xml", "tip3p.xml"),
    "amber99sb": ("amber99sb.xml", "tip3p.xml"),
    "amber03": ("amber03.xml", "tip3p.xml"),
    "amber96": ("amber96.xml", "tip3p.xml"),
    "amber94": ("amber94.xml", "tip3p.xml"),
    "amber14": ("amber14-all.xml", "amber14/tip3p.xml"),
    "amber14-all": ("amber14-all.xml", "amber14/tip3p.xml"),
    "charmm36": ("charmm36.xml", "charmm36/water.xml"),
}


def requirements(config):
    return [("module", "openmm", "OpenMM")]


def _threads():
    """CPU threads of OpenMM's CPU platform and the setting they come from:
    OpenMM's own OPENMM_CPU_THREADS, else what a user or scheduler set for
    OpenMP programs."""
    return utils.thread_settings("OPENMM_CPU_THREADS")


def _platform(gpu):
    from openmm import Platform

    names = [Platform.getPlatform(i).getName() for i in range(Platform.getNumPlatforms())]
    wanted = ("CUDA", "HIP", "OpenCL") if gpu else ("CPU", "Reference")
    for name in wanted:
        if name in names:
            return Platform.getPlatformByName(name)
    if gpu:
        raise utils.WorkflowFailure(
            WORKFLOW_ID + ": a GPU was requested but OpenMM offers no GPU platform here (" + ", ".join(names) + ")",
            utils.EXIT_ENGINE_UNAVAILABLE,
        )
    raise utils.WorkflowFailure(WORKFLOW_ID + ": OpenMM offers no CPU platform here", utils.EXIT_ENGINE_UNAVAILABLE)


def _steps(nanoseconds):
    return max(1, int(round(nanoseconds * 1000.0 / TIMESTEP_PS)))


def output_interval(steps):
    """Steps between production frames: about fifty frames, the last on the
    final step."""
    interval = max(1, steps // 50)
    while steps % interval:
        interval -= 1
    return interval


# Columns of the production's state data and how they are plotted.
STATE_SERIES = (
    ("potential_energy", "Potential Energy (kJ/mole)", "potential energy (kJ/mol)", "Potential energy"),
    ("temperature", "Temperature (K)", "temperature (K)", "Temperature"),
    ("density", "Density (g/mL)", "density (g/mL)", "Density"),
)


def state_series(path):
    """The production's energy, temperature and density over its time, from
    the state data OpenMM wrote."""
    import csv

    with open(path, "r", encoding="utf-8", newline="") as handle:
        rows = list(csv.reader(handle))
    if not rows:
        return {}
    header = [cell.strip().strip('"').lstrip("#").strip('"') for cell in rows[0]]
    if "Time (ps)" not in header:
        return {}
    time_column = header.index("Time (ps)")
    times = [float(row[time_column]) / 1000.0 for row in rows[1:] if row]
    series = {}
    for name, column, label, title in STATE_SERIES:
        if column in header:
            index = header.index(column)
            series[name] = {"time_ns": times, "values": [float(row[index]) for row in rows[1:] if row],
                            "label": label, "title": title}
    return series


def _advance(simulation, steps, progress):
    """simulation.step(steps) in pieces of about a second each, so that
    progress is reported while it runs."""
    done, piece = 0, 10
    while done < steps:
        count = min(piece, steps - done)
        began = time.monotonic()
        simulation.step(count)
        spent = time.monotonic() - began
        done += count
        progress.update(progress.first + done)
        piece = max(1, int(count / spent)) if spent > 0 else piece * 10
    progress.finish(progress.first + done)


def run(config, context):
    import openmm
    from openmm import LangevinMiddleIntegrator, MonteCarloBarostat, app, unit

    threads, thread_setting = _threads()  # an unusable setting fails before any work
    name = config.get("forcefield", "amber99sb-ildn")
    if name not in FORCEFIELDS:
        raise utils.WorkflowFailure(
            WORKFLOW_ID + ": OpenMM has no force field " + repr(name) + "; supported: " + ", ".join(sorted(FORCEFIELDS)),
            utils.EXIT_CONFIGURATION,
        )
    temperature = utils.finite_number(config.get("temperature", 298.0), "temperature", 0.0)
    seed = utils.fold_seed(config.get("random_seed", 0), *SEED_RANGE)
    equilibration = _steps(utils.finite_number(config.get("equilibration_ns", 0.1), "equilibration_ns", 0.0))
    production = _steps(utils.finite_number(config.get("duration_ns", 10.0), "duration_ns", 0.0))
    gpu = bool(config.get("gpu", False))

    directory = os.path.join(context["output"], "02_simulation")
    os.makedirs(directory, exist_ok=True)
    forcefield = app.ForceField(*FORCEFIELDS[name])
    structure = app.PDBFile(context["prepared_structure"])
    modeller = app.Modeller(structure.topology, structure.positions)
    # Hydrogens are placed afresh for the force field's own templates.
    modeller.delete([atom for atom in modeller.topology.atoms()
                     if atom.element is not None and atom.element.symbol == "H"])
    modeller.addHydrogens(forcefield, pH=7.0)
    modeller.addSolvent(forcefield, model="tip3p", padding=1.0 * unit.nanometer, neutralize=True)
    system_pdb = os.path.join(directory, "system.pdb")
    with open(system_pdb, "w", encoding="utf-8") as handle:
        app.PDBFile.writeFile(modeller.topology, modeller.positions, handle)

    system = forcefield.createSystem(modeller.topology, nonbondedMethod=app.PME,
                                     nonbondedCutoff=1.0 * unit.nanometer, constraints=app.HBonds)
    integrator = LangevinMiddleIntegrator(temperature * unit.kelvin, 1.0 / unit.picosecond,
                                          TIMESTEP_PS * unit.picoseconds)
    integrator.setRandomNumberSeed(seed)
    platform = _platform(gpu)
    properties = {"Threads": str(threads)} if platform.getName() == "CPU" else {}
    simulation = app.Simulation(modeller.topology, system, integrator, platform, properties)
    simulation.context.setPositions(modeller.positions)
    utils.phase_started("Minimisation")
    began = time.monotonic()
    simulation.minimizeEnergy(tolerance=100.0 * unit.kilojoule_per_mole / unit.nanometer, maxIterations=200)
    utils.say("Minimisation: done in " + utils.format_duration(time.monotonic() - began))
    simulation.context.setVelocitiesToTemperature(temperature * unit.kelvin, seed)
    _advance(simulation, equilibration, utils.Progress("Equilibration", equilibration, TIMESTEP_PS))

    barostat = MonteCarloBarostat(1.0 * unit.bar, temperature * unit.kelvin)
    barostat.setRandomNumberSeed(seed)
    system.addForce(barostat)
    simulation.context.reinitialize(preserveState=True)
    # Production counts its own steps and time from zero, so that its frames
    # and energies sit on steps of production (the last one included) and its
    # time axes start where it starts.
    simulation.currentStep = 0
    simulation.context.setTime(0.0)
    interval = output_interval(production)
    trajectory = os.path.join(directory, "prod.dcd")
    simulation.reporters.append(app.DCDReporter(trajectory, interval))
    simulation.reporters.append(app.StateDataReporter(
        os.path.join(directory, "prod.csv"), interval, step=True, time=True, potentialEnergy=True,
        temperature=True, volume=True, density=True))
    _advance(simulation, production, utils.Progress("Production", production, TIMESTEP_PS))
    state = simulation.context.getState(getPositions=True, enforcePeriodicBox=False)
    # The box as the barostat left it, not the one the system was built in.
    simulation.topology.setPeriodicBoxVectors(state.getPeriodicBoxVectors())
    with open(os.path.join(directory, "final.pdb"), "w", encoding="utf-8") as handle:
        app.PDBFile.writeFile(simulation.topology, state.getPositions(), handle)
    for reporter in simulation.reporters:
        close = getattr(getattr(reporter, "_out", None), "close", None)
        if close is not None:
            close()

    vectors = state.getPeriodicBoxVectors().value_in_unit(unit.nanometer)
    final_box = [vectors[0][0], vectors[1][1], vectors[2][2]]
    version = getattr(getattr(openmm, "version", None), "short_version", None) or openmm.Platform.getOpenMMVersion()
    record = utils.engine_record("openmm", str(version), utils.module_location(openmm), platform.getName(),
                                 utils.host_platform())
    record.update({
        "resumed": False,
        "forcefield": name,
        "water_model": "tip3p",
        "engine_seed": seed,
        "temperature_K": temperature,
        "timestep_ps": TIMESTEP_PS,
        "equilibration_steps": equilibration,
        "production_steps": production,
        "first_step": 0,
        "final_step": simulation.currentStep,
        "simulated_time_ns": simulation.currentStep * TIMESTEP_PS / 1000.0,
        "final_box_nm": [round(v, 6) for v in final_box],
        "atoms": modeller.topology.getNumAtoms(),
        "threads": int(platform.getPropertyValue(simulation.context, "Threads")) if "Threads" in properties else None,
        "thread_setting": thread_setting if "Threads" in properties else None,
        # Periodic checkpoints and their recovery are GROMACS features here.
        "checkpoint_interval_minutes": None,
        "checkpoint_files": [],
    })
    context["simulation"] = record
    context["trajectory"] = {"engine": "openmm", "topology": system_pdb, "parts": [trajectory], "start_time_ps": 0.0}
    context["engine_series"] = state_series(os.path.join(directory, "prod.csv"))
    context.setdefault("software", []).append(utils.software_record("OpenMM", version, utils.module_location(openmm)))
